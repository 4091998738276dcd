// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tests' door into DownloadsTransferEngine: the step hooks, the callbacks
// after construction, the state store, and the steps that production code
// reaches only under the transfer lock, through `run` and `setDestination`.
// Each step is called under the engine's lock, taken for the call.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/downloads_transfer_engine.h"

namespace larkferry {

struct EngineTestDoor {
  static StepHooks& hooks(DownloadsTransferEngine& engine) { return engine.hooks_; }
  static EngineCallbacks& callbacks(DownloadsTransferEngine& engine) { return engine.callbacks_; }
  static StateStore& store(DownloadsTransferEngine& engine) { return engine.store_; }

  // Each step below runs under the engine's own lock, taken for the call.
  template <class Record>
  static void write(DownloadsTransferEngine& engine, const Record& value,
                    const std::filesystem::path& path) {
    engine.store_.withLock([&](const LockHeld& lock) { engine.store_.write(value, path, lock); });
  }
  static void save(DownloadsTransferEngine& engine, const TransferReceipt& receipt) {
    engine.store_.withLock([&](const LockHeld& lock) { engine.store_.save(receipt, lock); });
  }
  static void saveDestination(DownloadsTransferEngine& engine, const NASDestination& destination) {
    engine.store_.withLock(
        [&](const LockHeld& lock) { engine.store_.saveDestination(destination, lock); });
  }
  static std::int64_t transfer(DownloadsTransferEngine& engine, const std::string& name,
                               const IdentitySnapshot& identities,
                               const NASDestination& destination) {
    return engine.store_.withLock([&](const LockHeld& lock) {
      return engine.copy_.transfer(name, identities, destination, true, std::nullopt, lock);
    });
  }
  static void publish(DownloadsTransferEngine& engine, const std::filesystem::path& source,
                      const std::filesystem::path& target, const ContentManifest& contents,
                      TransferReceipt* receipt = nullptr) {
    engine.store_.withLock([&](const LockHeld& lock) {
      engine.publisher_.publish(source, target, contents, lock, receipt);
    });
  }
  static void copyExclusiveContents(DownloadsTransferEngine& engine,
                                    const std::filesystem::path& source,
                                    const std::filesystem::path& target,
                                    const ContentManifest& contents) {
    engine.store_.withLock([&](const LockHeld& lock) {
      engine.publisher_.copyExclusiveContents(source, target, contents, lock);
    });
  }
  static void recoverPending(DownloadsTransferEngine& engine, TransferSummary& summary) {
    engine.store_.withLock(
        [&](const LockHeld& lock) { engine.recovery_.recoverPending(summary, nullptr, lock); });
  }
  // Inside a step already under the lock: a hook's.
  static void copyExclusiveContents(DownloadsTransferEngine& engine,
                                    const std::filesystem::path& source,
                                    const std::filesystem::path& target,
                                    const ContentManifest& contents, const LockHeld& lock) {
    engine.publisher_.copyExclusiveContents(source, target, contents, lock);
  }
  static bool cleanStaging(DownloadsTransferEngine& engine, const TransferReceipt& receipt) {
    return engine.store_.withLock(
        [&](const LockHeld& lock) { return engine.cleanup_.cleanStaging(receipt, lock); });
  }
  static void moveExclusive(DownloadsTransferEngine& engine, const std::filesystem::path& from,
                            const std::filesystem::path& to) {
    engine.store_.withLock(
        [&](const LockHeld& lock) { engine.publisher_.moveExclusive(from, to, lock); });
  }
};

namespace test {

// The step hooks of `engine`, to set or clear in a test.
inline StepHooks& stepHooks(DownloadsTransferEngine& engine) {
  return EngineTestDoor::hooks(engine);
}
// Its callbacks, for a test that observes a running engine.
inline EngineCallbacks& callbacksOf(DownloadsTransferEngine& engine) {
  return EngineTestDoor::callbacks(engine);
}
// Its state store, whose lock a test takes to call a step that needs it.
inline StateStore& storeOf(DownloadsTransferEngine& engine) {
  return EngineTestDoor::store(engine);
}

}  // namespace test
}  // namespace larkferry
