// SPDX-License-Identifier: GPL-3.0-or-later
// The face of the engine over DownloadsTransferEngine.

#include "engine/engine.h"

#include "engine/downloads_transfer_engine.h"
#include "engine/retry_schedule.h"
#include "platform/directory.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

class EngineFront final : public Engine {
 public:
  EngineFront(EngineOptions options, EngineCallbacks callbacks)
      : engine_(std::move(options), std::move(callbacks)) {}

  fs::path downloads() const override { return engine_.downloads(); }

  TransferStatus status() override { return engine_.status(); }

  TransferSummary run(PassKind kind, double waitSeconds) override {
    return engine_.run(kind, waitSeconds);
  }

  void setDestination(const fs::path& folder) override { engine_.setDestination(folder); }

  void setRateLimit(std::optional<double> bytesPerSecond) override {
    engine_.setRateLimit(bytesPerSecond);
  }

  NASDestination checkedFolder(const fs::path& folder) override {
    return engine_.validation().checkedFolder(folder);
  }

  std::optional<NASDestination> destination() override {
    engine_.reload();
    return engine_.store().destination();
  }

  TransferJournal journal() override {
    engine_.reload();
    return engine_.store().journal();
  }

  std::vector<ItemState> items(double waitSeconds) override {
    engine_.reload();
    engine_.validation().checkDownloads();
    const Instant now = engine_.now();
    // The back-off records as the file holds them now: a pass running in
    // another process may be writing them.
    const RetryMap retries = engine_.store().readRetries();
    std::vector<ItemState> states;
    const DownloadRules rules = readRules(rulesFile(engine_.home()));
    const std::vector<std::string> names = listDirectory(engine_.downloads());
    for (const auto& name : names) {
      if (!name.starts_with('.')) {
        states.push_back(
            engine_.itemState(name, now, PassKind::automatic, waitSeconds, retries, rules, names));
      }
    }
    return states;
  }

 private:
  DownloadsTransferEngine engine_;
};

}  // namespace

std::unique_ptr<Engine> openEngine(EngineOptions options, EngineCallbacks callbacks) {
  return std::make_unique<EngineFront>(std::move(options), std::move(callbacks));
}

}  // namespace larkferry
