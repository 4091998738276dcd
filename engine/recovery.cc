// SPDX-License-Identifier: GPL-3.0-or-later
// Finishing or rolling back unfinished transfers: see engine/recovery.h.

#include "engine/recovery.h"

#include <optional>

#include "engine/item_in_use.h"
#include "engine/manifest_compare.h"
#include "engine/partial_publication.h"
#include "engine/retry_schedule.h"
#include "platform/directory.h"
#include "records/transfer_failure.h"

namespace larkferry {

namespace fs = std::filesystem;

bool Recovery::removeStaging(const TransferReceipt& receipt, const LockHeld& lock) const {
  const fs::path staging = receipt.destination.folder() / receipt.stagingName();
  try {
    parts_.validation.validate(receipt.destination);
    return existsNotFollowingLinks(staging) &&
           parts_.staging.discard(staging, receipt.identities, lock);
  } catch (const std::exception&) {
    return false;  // the NAS folder is not there now: a later pass's sweep looks again
  }
}

void Recovery::recoverPending(TransferSummary& summary, RetrySchedule* retries,
                              const LockHeld& lock) const {
  const std::vector<TransferReceipt> receipts = parts_.store.journal().receipts;
  for (TransferReceipt receipt : receipts) {
    if (!receipt.isActive()) {
      continue;
    }
    // An item that keeps failing here is left as it is until its next try.
    if (retries != nullptr && retries->deferred(receipt.name, std::nullopt)) {
      continue;
    }
    try {
      if (receipt.phase == Phase::copying) {
        receipt.phase = Phase::abandoned;
        parts_.store.save(receipt, lock);
        // Kept for the next transfer of the unchanged item to continue; of
        // an item that changed or went away, it is debris.
        std::optional<std::string> why;
        const fs::path local = parts_.downloads / receipt.name;
        try {
          if (!existsNotFollowingLinks(local)) {
            why = "the item is no longer in Downloads";
          } else if (parts_.scanner.snapshot(local) != receipt.identities) {
            why = "the item has changed since";
          }
        } catch (const std::exception&) {
          why = "the item has changed since";
        }
        if (why && removeStaging(receipt, lock)) {
          parts_.log("Removed the interrupted copy of " + receipt.name + " from the NAS: " + *why +
                     ".");
        } else {
          parts_.log("Interrupted copy of " + receipt.name +
                     " retained on the NAS. The local item can be retried.");
        }
        continue;
      }
      if (receipt.phase == Phase::verified) {
        parts_.validation.validate(receipt.destination);
        const fs::path nasFolder = receipt.destination.folder();
        const fs::path staged = nasFolder / receipt.stagingName() / "payload";
        const fs::path published = nasFolder / receipt.targetName;
        if (existsNotFollowingLinks(staged) && !existsNotFollowingLinks(published)) {
          if (!matches(receipt.contents, parts_.reader.manifest(staged))) {
            throw TransferFailure(
                "The staged copy failed verification; local contents are retained.");
          }
          parts_.publisher.publish(staged, published, receipt.contents, lock, &receipt);
          parts_.store.flushDirectory(nasFolder);
        } else if (existsNotFollowingLinks(staged) &&
                   !matches(receipt.contents, parts_.reader.manifest(published))) {
          // Only with a staged payload that is still whole can removing our
          // own cut-short copy lose nothing.
          const bool removed =
              receipt.publication && matches(receipt.contents, parts_.reader.manifest(staged)) &&
              removeOwnPartialPublication(parts_.store, receipt, published, staged, lock);
          if (!removed) {
            receipt.phase = Phase::abandoned;
            parts_.store.save(receipt, lock);
            parts_.log("A destination name was taken while copying " + receipt.name +
                       ". Existing copies are retained; retrying with a new name.");
            continue;
          }
          parts_.log("Removed the interrupted copy of " + receipt.name + " at " +
                     receipt.destination.placeOf(published) + "; publishing it again.");
          parts_.publisher.publish(staged, published, receipt.contents, lock, &receipt);
          parts_.store.flushDirectory(nasFolder);
        }
        receipt.phase = Phase::committed;
        parts_.store.save(receipt, lock);
      }
      const std::int64_t freed = parts_.cleanup.finish(receipt, lock);
      if (receipt.phase == Phase::complete) {
        ++summary.moved;
        summary.freedBytes += freed;
        if (retries != nullptr) {
          retries->succeeded(receipt.name);
        }
      }
    } catch (const std::exception& error) {
      ++summary.failed;
      parts_.log(std::string("Waiting: ") + error.what());
      if (retries != nullptr && dynamic_cast<const ItemInUse*>(&error) == nullptr) {
        const std::string next = retries->failed(receipt.name, std::nullopt, error.what());
        if (retries->automatic()) {
          parts_.log(next);
        }
      }
    }
  }
}

}  // namespace larkferry
