// SPDX-License-Identifier: GPL-3.0-or-later
// Local cleanup through the holding area: the steps, what a crash leaves and
// the errors are in engine/cleanup.h.

#include "engine/cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/item_in_use.h"
#include "engine/manifest_compare.h"
#include "engine/manifest_reader.h"
#include "platform/directory.h"
#include "platform/remove_tree.h"
#include "platform/resolved_path.h"
#include "records/numbered_names.h"
#include "records/transfer_failure.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

struct ReceiptPaths {
  fs::path local;
  fs::path published;
  fs::path holding;
  fs::path held;
  fs::path staging;
  fs::path staged;
};

ReceiptPaths pathsOf(const fs::path& downloads, const TransferReceipt& receipt) {
  const fs::path nasFolder = receipt.destination.folder();
  const fs::path holding = downloads / receipt.holdingName();
  const fs::path staging = nasFolder / receipt.stagingName();
  return ReceiptPaths{downloads / receipt.name,
                      nasFolder / receipt.targetName,
                      holding,
                      holding / "payload",
                      staging,
                      staging / "payload"};
}

// The path with every symbolic link resolved equals the path itself.
bool reachedWithoutLinks(const fs::path& path) {
  if (const auto resolved = kernelResolvedPath(path)) {
    return *resolved == path.lexically_normal().native();
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  return !error && resolved == path.lexically_normal();
}

// Removes `folder` when it is empty; tidying never fails the caller.
void removeIfEmpty(const fs::path& folder, const LockHeld&) {
  try {
    if (listDirectory(folder).empty()) {
      fs::remove(folder);
    }
  } catch (const std::exception&) {
  }
}

std::int64_t freedBytes(const ContentManifest& held) {
  std::int64_t bytes = 0;
  for (const auto& [key, content] : held) {
    if (content.kind == EntryKind::file) {
      bytes += content.size + content.resourceForkSize.value_or(0);
    }
  }
  return bytes;
}

}  // namespace

std::int64_t LocalCleanup::finish(TransferReceipt& receipt, const LockHeld& lock) const {
  const ReceiptPaths paths = pathsOf(parts_.downloads, receipt);
  const std::string& name = receipt.name;
  bool active = false;
  bool partlyRemoved = false;
  bool moved = false;  // from Downloads to the holding folder, by this call
  try {
    parts_.validation.validate(receipt.destination);
    parts_.activity.begin();
    active = true;
    if (!matches(receipt.contents, parts_.reader.manifest(paths.published))) {
      throw TransferFailure("NAS verification failed for " + receipt.targetName +
                            ". Local files will be retained.");
    }
    // The published copy just proven is the copy from here on. Its staging
    // entry goes before anything local does: a complete receipt is never
    // visited again, so whatever it left staged would stay for good.
    const bool stagingRetained = !cleanStaging(receipt, lock);
    const auto tellRetained = [&] {
      if (stagingRetained) {
        parts_.log("Verified transfer complete; temporary NAS copy retained at " +
                   paths.staging.string() + ".");
      }
    };
    if (!existsNotFollowingLinks(paths.held)) {
      if (!existsNotFollowingLinks(paths.local)) {
        // A crash after the removal can have left the holding folder; once
        // the receipt is complete nothing would ever come back for it.
        removeIfEmpty(paths.holding, lock);
        parts_.store.flushDirectory(parts_.downloads);
        receipt.phase = Phase::complete;
        parts_.store.save(receipt, lock);
        tellRetained();
        active = false;
        parts_.activity.end();
        return 0;
      }
      if (parts_.scanner.snapshot(paths.local) != receipt.identities) {
        receipt.phase = Phase::abandoned;
        parts_.store.save(receipt, lock);
        throw TransferFailure(name +
                              " changed after copying. Keeping the new local version for a later "
                              "transfer.");
      }
      // The snapshot just taken equals the receipt's: its entries are the
      // item's.
      if (parts_.scanner.isInUse(paths.local, receipt.identities)) {
        throw ItemInUse(name + " is in use; waiting before removing its local copy.");
      }
      if (!existsNotFollowingLinks(paths.holding) && ::mkdir(paths.holding.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not create the holding folder " + paths.holding.string());
      }
      if (!parts_.scanner.identity(paths.holding).isDirectory() ||
          !reachedWithoutLinks(paths.holding)) {
        throw TransferFailure(
            "The local transfer holding area is not a normal directory. Nothing was removed.");
      }
      receipt.phase = Phase::holding;
      parts_.store.save(receipt, lock);
      parts_.publisher.moveExclusive(paths.local, paths.held, lock);
      parts_.store.flushDirectory(parts_.downloads);
      moved = true;
    }

    // Just moved, the held item is what was found equal to the receipt's
    // snapshot a moment ago (a rename keeps every inode); whatever changed
    // in it since then, the held manifest below sees.
    if (moved ? parts_.scanner.isInUse(paths.held, receipt.identities)
              : parts_.scanner.isInUse(paths.held)) {
      throw ItemInUse(name + " is in use; local contents are retained.");
    }
    const ContentManifest held = parts_.reader.manifest(paths.held);
    const auto root = receipt.identities.find("");
    bool sameObject = false;
    if (root != receipt.identities.end()) {
      const ItemIdentity heldRoot = parts_.scanner.identity(paths.held);
      sameObject = heldRoot.device == root->second.device && heldRoot.inode == root->second.inode;
    }
    if (!coveredBy(held, receipt.contents) || !sameObject) {
      receipt.phase = Phase::abandoned;
      parts_.store.save(receipt, lock);
      throw TransferFailure(
          "The local item changed after copying. It will be retained rather than removed.");
    }
    if (parts_.hooks.beforeRemoval) {
      parts_.hooks.beforeRemoval();
    }
    parts_.validation.validate(receipt.destination);
    parts_.publisher.flushCopy(paths.published, receipt.contents);
    // Two independent reads, made side by side; judged published copy first.
    // The held item's read ends with a walk that found its snapshot again,
    // whose entries the in-use test takes.
    const auto [published, heldAgain] = parts_.reader.sideBySide(paths.published, paths.held);
    if (!matches(receipt.contents, published.get()) || heldAgain.get() != held ||
        parts_.scanner.isInUse(paths.held, *heldAgain.entries())) {
      throw TransferFailure("A file changed before cleanup. Local contents are retained.");
    }
    try {
      if (parts_.hooks.removeOverride) {
        parts_.hooks.removeOverride(paths.held);
      } else {
        removeTree(paths.held);
      }
    } catch (...) {
      // A removal that stopped midway leaves less than the item: put back,
      // the remainder would pass for a new download and move again as one.
      // Left held, the next pass finishes the removal (a held item may lack
      // entries the NAS copy has).
      partlyRemoved = true;
      try {
        partlyRemoved = parts_.reader.manifest(paths.held) != held;
      } catch (const std::exception&) {
      }
      throw;
    }
    parts_.store.flushDirectory(paths.holding);
    // Before "complete", and flushed: a complete receipt is never visited
    // again, so a holding folder still there after a crash or a power cut
    // would stay for good.
    removeIfEmpty(paths.holding, lock);
    parts_.store.flushDirectory(parts_.downloads);
    receipt.phase = Phase::complete;
    parts_.store.save(receipt, lock);
    // A target shorter by its number than the item's name is the entry the
    // NAS already held (engine/staged_copy.h); a target of the item's own
    // is never shorter.
    const std::vector<std::string> originals = unnumberedNames(name);
    if (std::find(originals.begin(), originals.end(), receipt.targetName) != originals.end()) {
      parts_.log(name + " is already on the NAS as " + receipt.targetName +
                 "; local copy removed.");
    } else {
      parts_.log("Moved " + name + " → " + receipt.destination.placeOf(paths.published) +
                 ". NAS copy verified; local copy removed.");
    }
    tellRetained();
    active = false;
    parts_.activity.end();
    return freedBytes(held);
  } catch (...) {
    if (!partlyRemoved) {
      restoreHeldIfPossible(receipt, lock);
    }
    if (active) {
      parts_.activity.end();
    }
    throw;
  }
}

void LocalCleanup::restoreHeldIfPossible(TransferReceipt& receipt, const LockHeld& lock) const {
  const ReceiptPaths paths = pathsOf(parts_.downloads, receipt);
  if (!existsNotFollowingLinks(paths.held)) {
    return;
  }
  const std::string stillHeld =
      "Local item retained at " + paths.held.string() + ". Retry pending transfers when ready.";
  // A new download has taken the name: the item stays in the hidden holding
  // folder, and the log is the only place that says where it is.
  if (existsNotFollowingLinks(paths.local)) {
    parts_.log(stillHeld);
    return;
  }
  try {
    parts_.publisher.moveExclusive(paths.held, paths.local, lock);
    receipt.phase = Phase::committed;
    parts_.store.save(receipt, lock);
  } catch (const std::exception&) {
    parts_.log(stillHeld);
    return;
  }
  removeIfEmpty(paths.holding, lock);
  parts_.log("Local item retained at " + paths.local.string() + ".");
}

bool LocalCleanup::cleanStaging(const TransferReceipt& receipt, const LockHeld& lock) const {
  const ReceiptPaths paths = pathsOf(parts_.downloads, receipt);
  if (!existsNotFollowingLinks(paths.staging)) {
    return true;
  }
  parts_.validation.validate(receipt.destination);
  return parts_.staging.removeOwn(paths.staging, receipt.identities, lock);
}

}  // namespace larkferry
