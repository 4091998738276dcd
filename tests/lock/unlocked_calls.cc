// SPDX-License-Identifier: GPL-3.0-or-later
// The steps that need the transfer lock, called one way per build
// (LARKFERRY_CASE, see check_lock.sh): case 0, inside StateStore::withLock,
// must compile; every other case, a call without the lock's proof, must not.

#include "engine/downloads_transfer_engine.h"

namespace larkferry {

void call(DownloadsTransferEngine& engine, TransferReceipt& receipt,
          const ContentManifest& contents) {
  [[maybe_unused]] const std::filesystem::path from = "from";
  [[maybe_unused]] const std::filesystem::path to = "to";
#if LARKFERRY_CASE == 0
  engine.store().withLock([&](const LockHeld& lock) {
    engine.store().save(receipt, lock);
    engine.stagedCopy().transfer(receipt.name, receipt.identities, receipt.destination, true,
                                 std::nullopt, lock);
    engine.publisher().publish(from, to, contents, lock, &receipt);
    engine.publisher().copyExclusiveContents(from, to, contents, lock);
    engine.publisher().moveExclusive(from, to, lock);
    engine.cleanup().finish(receipt, lock);
    engine.cleanup().restoreHeldIfPossible(receipt, lock);
    engine.cleanup().cleanStaging(receipt, lock);
    TransferSummary summary;
    engine.recovery().recoverPending(summary, nullptr, lock);
  });
#elif LARKFERRY_CASE == 1  // a proof made by hand
  const LockHeld lock;
  engine.store().save(receipt, lock);
#elif LARKFERRY_CASE == 2  // a proof kept beyond the locked body
  static std::optional<LockHeld> kept;
  engine.store().withLock([&](const LockHeld& lock) { kept.emplace(lock); });
#elif LARKFERRY_CASE == 3
  engine.store().save(receipt);
#elif LARKFERRY_CASE == 4
  engine.stagedCopy().transfer(receipt.name, receipt.identities, receipt.destination, true,
                               std::nullopt);
#elif LARKFERRY_CASE == 5
  engine.publisher().publish(from, to, contents);
#elif LARKFERRY_CASE == 6
  engine.publisher().copyExclusiveContents(from, to, contents);
#elif LARKFERRY_CASE == 7
  engine.publisher().moveExclusive(from, to);
#elif LARKFERRY_CASE == 8
  engine.cleanup().finish(receipt);
#elif LARKFERRY_CASE == 9
  engine.cleanup().cleanStaging(receipt);
#elif LARKFERRY_CASE == 10
  TransferSummary summary;
  engine.recovery().recoverPending(summary, nullptr);
#elif LARKFERRY_CASE == 11
  engine.store().saveDestination(receipt.destination);
#endif
}

}  // namespace larkferry
