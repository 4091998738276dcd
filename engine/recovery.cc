// SPDX-License-Identifier: GPL-3.0-or-later
// Finishing or rolling back unfinished transfers: see engine/recovery.h.

#include "engine/recovery.h"

#include "engine/downloads_transfer_engine.h"
#include "engine/item_in_use.h"
#include "engine/manifest_compare.h"
#include "engine/partial_publication.h"
#include "engine/retry_schedule.h"
#include "platform/directory.h"

namespace larkferry {

namespace fs = std::filesystem;

void DownloadsTransferEngine::recoverPending(TransferSummary& summary, const LockHeld& lock) {
  const std::vector<TransferReceipt> receipts = store_.journal().receipts;
  for (TransferReceipt receipt : receipts) {
    if (!receipt.isActive()) {
      continue;
    }
    // An item that keeps failing here is left as it is until its next try.
    if (retries_ != nullptr && retries_->deferred(receipt.name, std::nullopt)) {
      continue;
    }
    try {
      if (receipt.phase == Phase::copying) {
        receipt.phase = Phase::abandoned;
        store_.save(receipt, lock);
        emit("Interrupted copy of " + receipt.name +
             " retained on the NAS. The local item can be retried.");
        continue;
      }
      if (receipt.phase == Phase::verified) {
        validate(receipt.destination);
        const fs::path nasFolder = receipt.destination.folder();
        const fs::path staged = nasFolder / receipt.stagingName() / "payload";
        const fs::path published = nasFolder / receipt.targetName;
        if (existsNotFollowingLinks(staged) && !existsNotFollowingLinks(published)) {
          if (!matches(receipt.contents, manifest(staged))) {
            throw TransferFailure(
                "The staged copy failed verification; local contents are retained.");
          }
          publish(staged, published, receipt.contents, lock, &receipt);
          store_.flushDirectory(nasFolder);
        } else if (existsNotFollowingLinks(staged) &&
                   !matches(receipt.contents, manifest(published))) {
          // Only with a staged payload that is still whole can removing our
          // own cut-short copy lose nothing.
          const bool removed = receipt.publication && matches(receipt.contents, manifest(staged)) &&
                               removeOwnPartialPublication(*this, receipt, published, staged);
          if (!removed) {
            receipt.phase = Phase::abandoned;
            store_.save(receipt, lock);
            emit("A destination name was taken while copying " + receipt.name +
                 ". Existing copies are retained; retrying with a new name.");
            continue;
          }
          emit("Removed the interrupted copy of " + receipt.name + " at " +
               receipt.destination.placeOf(published) + "; publishing it again.");
          publish(staged, published, receipt.contents, lock, &receipt);
          store_.flushDirectory(nasFolder);
        }
        receipt.phase = Phase::committed;
        store_.save(receipt, lock);
      }
      const std::int64_t freed = finish(receipt, lock);
      if (receipt.phase == Phase::complete) {
        ++summary.moved;
        summary.freedBytes += freed;
        if (retries_ != nullptr) {
          retries_->succeeded(receipt.name);
        }
      }
    } catch (const std::exception& error) {
      ++summary.failed;
      emit(std::string("Waiting: ") + error.what());
      if (retries_ != nullptr && dynamic_cast<const ItemInUse*>(&error) == nullptr) {
        const std::string next = retries_->failed(receipt.name, std::nullopt, error.what());
        if (retries_->automatic()) {
          emit(next);
        }
      }
    }
  }
}

}  // namespace larkferry
