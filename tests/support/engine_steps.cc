// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/engine_steps.h"

namespace larkferry::test {

std::int64_t transferAlone(DownloadsTransferEngine& engine, const std::string& name,
                           const NASDestination& destination) {
  const IdentitySnapshot identities =
      engine.scanner().snapshot(engine.downloads() / name, UnfinishedNames::refused);
  return engine.store().withLock([&](const LockHeld& lock) {
    return engine.stagedCopy().transfer(name, identities, destination, true, std::nullopt, lock);
  });
}

TransferSummary recoverAlone(DownloadsTransferEngine& engine) {
  TransferSummary summary;
  engine.store().withLock(
      [&](const LockHeld& lock) { engine.recovery().recoverPending(summary, nullptr, lock); });
  return summary;
}

}  // namespace larkferry::test
