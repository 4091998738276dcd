#pragma once

// The tests' door into DownloadsTransferEngine: the step hooks, the callbacks
// after construction, and the steps that production code reaches only under
// the transfer lock, through `run` and `setDestination`. The door takes no
// lock: a test calls these on a state folder of its own that no other process
// uses, or holds the lock itself to show what a holder blocks.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/downloads_transfer_engine.h"

namespace larkferry {

struct EngineTestDoor {
  static StepHooks& hooks(DownloadsTransferEngine& engine) { return engine.hooks_; }
  static EngineCallbacks& callbacks(DownloadsTransferEngine& engine) { return engine.callbacks_; }

  template <class Record>
  static void write(DownloadsTransferEngine& engine, const Record& value,
                    const std::filesystem::path& path) {
    engine.write(value, path);
  }
  static void save(DownloadsTransferEngine& engine, const TransferReceipt& receipt) {
    engine.save(receipt);
  }
  static void beginActivity(DownloadsTransferEngine& engine) { engine.beginActivity(); }
  static void endActivity(DownloadsTransferEngine& engine) { engine.endActivity(); }
  static std::int64_t transfer(DownloadsTransferEngine& engine, const std::string& name,
                               const IdentitySnapshot& identities,
                               const NASDestination& destination) {
    return engine.transfer(name, identities, destination);
  }
  static void publish(DownloadsTransferEngine& engine, const std::filesystem::path& source,
                      const std::filesystem::path& target, const ContentManifest& contents,
                      TransferReceipt* receipt = nullptr) {
    engine.publish(source, target, contents, receipt);
  }
  static void copyExclusiveContents(DownloadsTransferEngine& engine,
                                    const std::filesystem::path& source,
                                    const std::filesystem::path& target,
                                    const ContentManifest& contents) {
    engine.copyExclusiveContents(source, target, contents);
  }
  static void recoverPending(DownloadsTransferEngine& engine, TransferSummary& summary) {
    engine.recoverPending(summary);
  }
  static void cleanStaging(DownloadsTransferEngine& engine, const TransferReceipt& receipt) {
    engine.cleanStaging(receipt);
  }
  static void moveExclusive(DownloadsTransferEngine& engine, const std::filesystem::path& from,
                            const std::filesystem::path& to) {
    engine.moveExclusive(from, to);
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

}  // namespace test
}  // namespace larkferry
