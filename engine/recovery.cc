// Finishing or rolling back transfers that an earlier pass left unfinished.
//
// Each active receipt is taken up from the phase it last saved:
//   "copying"   the copy may be partial: abandoned; the staging entry stays on
//               the NAS and the untouched local item moves again later;
//   "verified"  the staged payload is published now if nothing is at the
//               target name, or the entry found there is proven to be the
//               copy; an entry proven to be this receipt's own publication
//               by copy cut short is removed and the payload published again
//               (engine/partial_publication.h); anything else is left alone
//               and the receipt abandoned;
//   "committed", "holding"  handed to `finish`.
// One receipt's error never stops the others: it is counted and logged.

#include "engine/partial_publication.h"
#include "records/downloads_transfer_engine.h"

namespace larkferry {

namespace fs = std::filesystem;

void DownloadsTransferEngine::recoverPending(TransferSummary& summary) {
  const std::vector<TransferReceipt> receipts = journal.receipts;
  for (TransferReceipt receipt : receipts) {
    if (!receipt.isActive()) {
      continue;
    }
    try {
      if (receipt.phase == phase::copying) {
        receipt.phase = phase::abandoned;
        save(receipt);
        emit("Interrupted copy of " + receipt.name +
             " retained on the NAS. The local item can be retried.");
        continue;
      }
      if (receipt.phase == phase::verified) {
        validate(receipt.destination);
        const fs::path nasFolder = receipt.destination.url();
        const fs::path staged = nasFolder / receipt.stagingName() / "payload";
        const fs::path published = nasFolder / receipt.targetName;
        if (exists(staged) && !exists(published)) {
          if (!matches(receipt.contents, manifest(staged))) {
            throw TransferFailure(
                "The staged copy failed verification; local contents are retained.");
          }
          publish(staged, published, receipt.contents, &receipt);
          flushDirectory(nasFolder);
        } else if (exists(staged) && !matches(receipt.contents, manifest(published))) {
          // Only with a staged payload that is still whole can removing our
          // own cut-short copy lose nothing.
          const bool removed = receipt.publication && matches(receipt.contents, manifest(staged)) &&
                               removeOwnPartialPublication(*this, receipt, published, staged);
          if (!removed) {
            receipt.phase = phase::abandoned;
            save(receipt);
            emit("A destination name was taken while copying " + receipt.name +
                 ". Existing copies are retained; retrying with a new name.");
            continue;
          }
          emit("Removed the interrupted copy of " + receipt.name + " at " + published.string() +
               "; publishing it again.");
          publish(staged, published, receipt.contents, &receipt);
          flushDirectory(nasFolder);
        }
        receipt.phase = phase::committed;
        save(receipt);
      }
      const std::int64_t freed = finish(receipt);
      if (receipt.phase == phase::complete) {
        ++summary.moved;
        summary.freedBytes += freed;
      }
    } catch (const std::exception& error) {
      ++summary.failed;
      emit(std::string("Waiting: ") + error.what());
    }
  }
}

}  // namespace larkferry
