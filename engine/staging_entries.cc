// SPDX-License-Identifier: GPL-3.0-or-later
// The staging entries on the NAS: see engine/staging_entries.h.

#include "engine/staging_entries.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "platform/directory.h"
#include "platform/remove_tree.h"

namespace larkferry {

namespace fs = std::filesystem;

StagingEntries::Ownership StagingEntries::ownership(const fs::path& staging,
                                                    const IdentitySnapshot& identities) {
  struct stat info {};
  if (::lstat(staging.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return Ownership::absent;
    }
    throw std::system_error(errno, std::generic_category(), "Could not read " + staging.string());
  }
  if (!S_ISDIR(info.st_mode)) {
    return Ownership::foreign;
  }
  const std::vector<std::string> names = listDirectory(staging);
  if (names.empty()) {
    return Ownership::own;
  }
  if (names != std::vector<std::string>{"payload"}) {
    return Ownership::foreign;
  }
  const fs::path payload = staging / "payload";
  const auto own = [&](const std::string& key, const fs::path& entry) {
    struct stat found {};
    if (::lstat(entry.c_str(), &found) != 0) {
      throw std::system_error(errno, std::generic_category(), "Could not read " + entry.string());
    }
    const auto expected = identities.find(key);
    return expected != identities.end() &&
           (found.st_mode & S_IFMT) == (expected->second.mode & S_IFMT) &&
           (!S_ISREG(found.st_mode) || found.st_size <= expected->second.size);
  };
  if (!own("", payload)) {
    return Ownership::foreign;
  }
  if (fs::is_directory(fs::symlink_status(payload))) {
    // Links inside are listed, never followed.
    for (auto entry = fs::recursive_directory_iterator(payload);
         entry != fs::recursive_directory_iterator(); ++entry) {
      if (!own(entry->path().lexically_relative(payload).string(), entry->path())) {
        return Ownership::foreign;
      }
    }
  }
  return Ownership::own;
}

bool StagingEntries::removeOwn(const fs::path& staging, const IdentitySnapshot& identities,
                               const LockHeld&) const {
  const Ownership found = ownership(staging, identities);
  if (found != Ownership::own) {
    return found == Ownership::absent;
  }
  // A new file could get a removed one's inode number, and must not pass
  // for a file already flushed.
  parts_.store.forgetFlushes();
  removeTree(staging);
  parts_.store.flushDirectory(staging.parent_path());
  return true;
}

bool StagingEntries::discard(const fs::path& staging, const IdentitySnapshot& identities,
                             const LockHeld& lock) const noexcept {
  try {
    return removeOwn(staging, identities, lock);
  } catch (const std::exception&) {
    return false;
  }
}

fs::path StagingEntries::stagingOf(const TransferReceipt& receipt) {
  return receipt.destination.folder() / receipt.stagingName();
}

bool StagingEntries::continuable(const TransferReceipt& receipt,
                                 const IdentitySnapshot& identities) const {
  if (receipt.phase != Phase::abandoned || receipt.identities != identities ||
      existsNotFollowingLinks(parts_.downloads / receipt.holdingName())) {
    return false;
  }
  try {
    return ownership(stagingOf(receipt), receipt.identities) == Ownership::own;
  } catch (const std::exception&) {
    return false;
  }
}

bool StagingEntries::settles(const TransferReceipt& receipt, const LockHeld& lock) const noexcept {
  try {
    return removeOwn(stagingOf(receipt), receipt.identities, lock) ||
           ownership(stagingOf(receipt), receipt.identities) == Ownership::foreign;
  } catch (const std::exception&) {
    return false;  // the share did not answer: a later pass looks again
  }
}

std::optional<std::string> StagingEntries::takeUp(const std::string& name,
                                                  const IdentitySnapshot* identities,
                                                  const fs::path& nasFolder,
                                                  const LockHeld& lock) const {
  std::optional<std::string> continued;
  const std::vector<TransferReceipt>& receipts = parts_.store.journal().receipts;
  // Newest first: an abandoned receipt goes to the end when it ends.
  for (auto receipt = receipts.rbegin(); receipt != receipts.rend(); ++receipt) {
    if (receipt->phase != Phase::abandoned || receipt->name != name ||
        parts_.store.stagingEntrySettled(receipt->id)) {
      continue;
    }
    if (!continued && identities != nullptr && receipt->destination.folder() == nasFolder &&
        continuable(*receipt, *identities)) {
      continued = receipt->id;
      continue;
    }
    try {
      parts_.validation.validate(receipt->destination);
    } catch (const std::exception&) {
      continue;  // its share is not there now
    }
    if (settles(*receipt, lock)) {
      parts_.store.settleStagingEntry(receipt->id);
    }
  }
  return continued;
}

void StagingEntries::sweep(const std::map<std::string, IdentitySnapshot>& items,
                           const LockHeld& lock) const {
  const std::vector<TransferReceipt>& receipts = parts_.store.journal().receipts;
  // What stays: for each unchanged item, its newest abandoned receipt, whose
  // entry its next transfer continues (takeUp proves the entry then).
  std::set<std::string> kept;
  std::set<std::string> keptNames;
  std::map<fs::path, std::vector<const TransferReceipt*>> byFolder;
  for (auto receipt = receipts.rbegin(); receipt != receipts.rend(); ++receipt) {
    if (receipt->phase != Phase::abandoned || parts_.store.stagingEntrySettled(receipt->id)) {
      continue;
    }
    const auto item = items.find(receipt->name);
    if (item != items.end() && item->second == receipt->identities &&
        keptNames.insert(receipt->name).second) {
      kept.insert(receipt->id);
      continue;
    }
    byFolder[receipt->destination.folder()].push_back(&*receipt);
  }
  // One listing of each NAS folder tells which of them left an entry.
  for (const auto& [folder, inFolder] : byFolder) {
    std::vector<std::string> names;
    try {
      parts_.validation.validate(inFolder.front()->destination);
      names = listDirectory(folder);
    } catch (const std::exception&) {
      continue;  // its share is not there now: a later pass looks again
    }
    std::sort(names.begin(), names.end());
    for (const TransferReceipt* receipt : inFolder) {
      if (!std::binary_search(names.begin(), names.end(), receipt->stagingName()) ||
          settles(*receipt, lock)) {
        parts_.store.settleStagingEntry(receipt->id);
      }
    }
  }
}

}  // namespace larkferry
