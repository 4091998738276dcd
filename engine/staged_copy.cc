// SPDX-License-Identifier: GPL-3.0-or-later
// One item to the NAS: the contract, the steps and what a crash leaves are in
// engine/staged_copy.h.

#include "engine/staged_copy.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/item_in_use.h"
#include "engine/manifest_compare.h"
#include "engine/manifest_reader.h"
#include "engine/stop_request.h"
#include "platform/copy_tree.h"
#include "platform/directory.h"
#include "platform/remove_tree.h"
#include "records/numbered_names.h"
#include "records/transfer_failure.h"
#include "records/transfer_summary.h"

namespace larkferry {

namespace fs = std::filesystem;

std::int64_t StagedCopy::transfer(const std::string& name, const IdentitySnapshot& identities,
                                  const NASDestination& target, bool removesIdenticalRedownloads,
                                  std::optional<bool> inUseWhenThePassBegan,
                                  const LockHeld& lock) const {
  const fs::path local = parts_.downloads / name;
  const fs::path nasFolder = target.folder();
  parts_.validation.validate(target);
  if (inUseWhenThePassBegan ? *inUseWhenThePassBegan : parts_.scanner.isInUse(local)) {
    throw ItemInUse(name + " is in use; waiting.");
  }
  const ActivityScope activity(parts_.activity);
  // Until the copy is verified, a stop request stops the item, which stays
  // local (engine/stop_request.h).
  StopWindow stoppable(parts_.stop, name);
  const ContentManifest contents = parts_.reader.manifest(local, identities);

  TransferReceipt receipt{makeUUID(), name, target, name, identities, contents, Phase::copying};
  // What the NAS already holds of the item: an entry under its own name, or
  // (a re-download numbered by the browser, "report (1).pdf") under the
  // name it is numbered after, each proven to hold exactly the item. It is
  // then taken as the copy; any other entry is never touched.
  const auto holdsTheItem = [&](const std::string& entry) {
    try {
      return existsNotFollowingLinks(nasFolder / entry) &&
             matches(contents, parts_.reader.manifest(nasFolder / entry));
    } catch (const TransferStopped&) {
      throw;
    } catch (const std::exception&) {
      return false;
    }
  };
  bool reuse = holdsTheItem(name);
  if (!reuse && removesIdenticalRedownloads) {
    for (const std::string& original : unnumberedNames(name)) {
      if (holdsTheItem(original)) {
        receipt.targetName = original;
        reuse = true;
        break;
      }
    }
  }
  if (!reuse) {
    receipt.targetName = targetName(name, nasFolder);
  }
  // An interrupted copy of this very item, in this NAS folder, is continued
  // in its own staging entry, under its receipt taken up again; any other
  // staging entry of the item goes first, so it never has two.
  const std::optional<std::string> continued =
      parts_.staging.takeUp(name, reuse ? nullptr : &identities, nasFolder, lock);
  if (continued) {
    receipt.id = *continued;
  }
  parts_.store.save(receipt, lock);

  if (reuse) {
    stoppable.close();
    receipt.phase = Phase::committed;
    parts_.store.save(receipt, lock);
    if (parts_.hooks.afterCommit) {
      parts_.hooks.afterCommit();
    }
    return parts_.cleanup.finish(receipt, lock);
  }

  const fs::path staging = nasFolder / receipt.stagingName();
  const fs::path payload = staging / "payload";
  if (!continued && ::mkdir(staging.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Could not create the staging folder " + staging.string());
  }
  // Until "verified" the staging entry holds nothing but this transfer's
  // copy: on any failure it goes, once proven to be only that.
  try {
    if (parts_.hooks.copyOverride) {
      parts_.hooks.copyOverride(local, payload);
    } else {
      try {
        copy(name, local, payload, identities);
      } catch (const CopyFailure& error) {
        throw TransferFailure("Copying " + name + " failed. Local contents are retained. " +
                              error.what());
      }
    }
    if (parts_.hooks.afterCopy) {
      parts_.hooks.afterCopy();
    }

    const std::string changed =
        "Copy verification failed or " + name + " changed. Local contents are retained.";
    if (parts_.scanner.snapshot(local) != identities) {
      throw TransferFailure(changed);
    }
    // Two independent reads, made side by side; judged payload first. The
    // local item is read against the snapshot it has just been found equal
    // to, as the first read was.
    const auto [payloadContents, localContents] =
        parts_.reader.sideBySide(payload, local, &identities);
    if (!matches(contents, payloadContents.get())) {
      throw TransferFailure(changed);
    }
    if (!matches(contents, localContents.get())) {
      throw TransferFailure(changed);
    }
    parts_.publisher.flushCopy(payload, contents);
    stoppable.close();
  } catch (...) {
    if (parts_.staging.discard(staging, identities, lock)) {
      try {
        receipt.phase = Phase::abandoned;
        parts_.store.save(receipt, lock);
      } catch (const std::exception&) {
        // Left "copying", the receipt is abandoned by the next pass.
      }
    }
    throw;
  }
  // The destination first, so that a NAS folder swapped for a link meanwhile
  // is refused with its own sentence rather than failing the flush.
  parts_.validation.validate(target);
  // The staging entry itself: without it a power cut could leave "verified"
  // naming a copy that the NAS folder no longer lists.
  parts_.store.flushDirectory(nasFolder);
  receipt.phase = Phase::verified;
  parts_.store.save(receipt, lock);

  parts_.publisher.publish(payload, nasFolder / receipt.targetName, contents, lock, &receipt);
  parts_.store.flushDirectory(nasFolder);
  // After a rename the staging entry is empty; after a copy publication the
  // payload is still inside, and `finish` removes it once the published copy
  // is proven.
  try {
    if (listDirectory(staging).empty()) {
      fs::remove(staging);
    }
  } catch (const std::exception&) {
  }

  receipt.phase = Phase::committed;
  parts_.store.save(receipt, lock);
  if (parts_.hooks.afterCommit) {
    parts_.hooks.afterCommit();
  }
  return parts_.cleanup.finish(receipt, lock);
}

void StagedCopy::copy(const std::string& name, const fs::path& local, const fs::path& payload,
                      const IdentitySnapshot& identities) const {
  // The first read has just found the item to be `identities`, no special
  // file in it: the copy need not measure it again.
  const std::int64_t total = sizeOfFiles(identities);
  const auto progress = [&](std::int64_t done, std::int64_t ofTotal) {
    parts_.stop.stopIfRequested();
    if (parts_.progress) {
      parts_.progress(TransferProgress{name, done, ofTotal, TransferStage::copying});
    }
  };
  const ItemIdentity item = identities.at("");
  if (existsNotFollowingLinks(payload)) {
    // What an interrupted copy left: a file is continued after the longest
    // prefix the server proves equal to the item; a folder's copy starts
    // again, its staged part removed (it is the engine's own: takeUp proved
    // it).
    if (item.isRegularFile()) {
      const std::int64_t kept = parts_.reader.equalPrefix(
          payload, local, item, [&](std::int64_t equal) { progress(equal, total); });
      if (kept > 0) {
        parts_.log("Continuing the copy of " + name + " after the " + formatByteCount(kept) +
                   " already on the NAS.");
      }
      continueFileCopy(local, payload, kept, total, progress, parts_.rateLimit.get());
      return;
    }
    parts_.store.forgetFlushes();
    removeTree(payload);
  }
  copyTree(local, payload, total, progress, parts_.rateLimit.get());
}

std::string targetName(const std::string& name, const fs::path& directory) {
  // Every candidate fits the folder's name limit, in bytes: the stem is
  // shortened (never the extension, while the stem keeps a character), so a
  // long name never reads as free only because it cannot exist there. The
  // limit is at most NAME_MAX: GVFS reports 1024 for an SMB share that
  // refuses anything above 255.
  const long reported = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  const std::size_t limit =
      reported > 0 ? std::min<std::size_t>(static_cast<std::size_t>(reported), NAME_MAX) : NAME_MAX;
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : "";
  const auto fitted = [&](const std::string& suffix) {
    std::string stem = base;
    std::string tail = suffix + extension;
    if (tail.size() >= limit) {
      tail = suffix;
    }
    if (stem.size() + tail.size() > limit) {
      std::size_t keep = limit > tail.size() ? limit - tail.size() : 0;
      // Cut before a UTF-8 continuation byte, never inside a character.
      while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
        --keep;
      }
      stem.resize(keep);
    }
    return stem + tail;
  };
  if (name.size() <= limit && !existsNotFollowingLinks(directory / name)) {
    return name;
  }
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fitted(" (" + std::to_string(n) + ")");
    if (!existsNotFollowingLinks(directory / candidate)) {
      return candidate;
    }
  }
}

}  // namespace larkferry
