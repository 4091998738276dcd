// The face of the engine over DownloadsTransferEngine.

#include "engine/engine.h"

#include <algorithm>
#include <cmath>

#include "platform/directory.h"
#include "engine/downloads_transfer_engine.h"
#include "records/identity_fingerprint.h"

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
    const Instant now = engine_.clock();
    std::vector<ItemState> states;
    for (const auto& name : listDirectory(engine_.downloads())) {
      if (name.starts_with('.')) {
        continue;
      }
      states.push_back(stateOf(name, now, waitSeconds));
    }
    return states;
  }

 private:
  ItemState stateOf(const std::string& name, Instant now, double waitSeconds) const {
    ItemState state;
    state.name = name;
    const fs::path url = engine_.downloads() / name;
    for (const auto& receipt : engine_.journal.receipts) {
      if (receipt.isActive() && receipt.name == name) {
        state.kind = ItemState::Kind::inTransfer;
        state.detail = receipt.phase;
        return state;
      }
    }
    if (DownloadsTransferEngine::incompleteName(name)) {
      state.kind = ItemState::Kind::unfinished;
      return state;
    }
    IdentitySnapshot snapshot;
    try {
      const ItemIdentity item = engine_.identity(url);
      state.size = item.size;
      if (item.isSymbolicLink()) {
        state.kind = ItemState::Kind::symbolicLink;
        return state;
      }
      engine_.visit(url, "", snapshot, true);
    } catch (const std::exception& error) {
      state.kind = ItemState::Kind::refused;
      state.detail = error.what();
      return state;
    }
    state.size = 0;
    double newest = -INFINITY;
    for (const auto& [key, entry] : snapshot) {
      if (entry.isRegularFile()) {
        state.size += entry.size;
      }
      newest = std::max(newest, entry.modified());
    }
    const double quietAt = newest + engine_.quietPeriod;
    if (!(now.unixSeconds() >= quietAt)) {
      state.kind = ItemState::Kind::changing;
      state.at = Instant::fromUnixSeconds(quietAt);
      return state;
    }
    Instant since = now;
    const auto seen = engine_.observations.find(name);
    if (seen != engine_.observations.end() &&
        seen->second.fingerprint == identityFingerprint(snapshot)) {
      since = seen->second.since;
    }
    const double wait = std::max(engine_.quietPeriod, waitSeconds);
    if (!(secondsBetween(since, now) >= wait)) {
      state.kind = ItemState::Kind::waiting;
      state.at = Instant{since.sinceReference + wait};
      return state;
    }
    state.kind = ItemState::Kind::ready;
    return state;
  }

  // Only `items` reads through const members; the operations above mutate.
  mutable DownloadsTransferEngine engine_;
};

}  // namespace

std::unique_ptr<Engine> openEngine(EngineOptions options, EngineCallbacks callbacks) {
  return std::make_unique<EngineFront>(std::move(options), std::move(callbacks));
}

}  // namespace larkferry
