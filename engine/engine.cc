// The face of the engine over DownloadsTransferEngine.

#include "engine/engine.h"

#include "engine/item_states.h"
#include "records/downloads_transfer_engine.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

class EngineFront final : public Engine {
 public:
  EngineFront(EngineOptions options, EngineCallbacks callbacks)
      : engine_(std::move(options.home), std::move(options.stateDirectory),
                std::move(callbacks.log), std::move(options.mounts)) {
    if (callbacks.progress) {
      engine_.progress = [progress = std::move(callbacks.progress)](
                             const std::string& item, std::int64_t done, std::int64_t total) {
        progress(TransferProgress{item, done, total, TransferStage::copying});
      };
    }
    engine_.transferActivity = std::move(callbacks.activity);
    engine_.stopRequested = std::move(callbacks.stopRequested);
    if (callbacks.clock) {
      engine_.clock = std::move(callbacks.clock);
    }
  }

  fs::path downloads() const override { return engine_.downloads(); }

  TransferStatus status() override { return engine_.status(); }

  TransferSummary run(PassKind kind, double waitSeconds) override {
    engine_.automaticDelay = waitSeconds;
    return engine_.run(kind == PassKind::automatic);
  }

  void setDestination(const fs::path& folder) override { engine_.setDestination(folder); }

  std::optional<NASDestination> destination() override {
    engine_.reload();
    return engine_.destination;
  }

  TransferJournal journal() override {
    engine_.reload();
    return engine_.journal;
  }

  std::vector<ItemState> items(double waitSeconds) override {
    engine_.reload();
    engine_.checkDownloads();
    return itemStates(engine_, engine_.clock(), waitSeconds);
  }

 private:
  // Only `items` reads through const members; the operations above mutate.
  mutable DownloadsTransferEngine engine_;
};

}  // namespace

std::unique_ptr<Engine> openEngine(EngineOptions options, EngineCallbacks callbacks) {
  return std::make_unique<EngineFront>(std::move(options), std::move(callbacks));
}

}  // namespace larkferry
