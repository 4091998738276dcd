// SPDX-License-Identifier: GPL-3.0-or-later
#include "qt_support/fake_engine.h"

#include <algorithm>
#include <chrono>

#include "records/transfer_failure.h"

namespace larkferry::test {
namespace {

// The thread field is left unset here; record() fills it in.
FakeEngine::Call call(FakeEngine::Call::Kind kind, PassKind pass = PassKind::automatic,
                      double waitSeconds = 0, std::string folder = {}) {
  FakeEngine::Call made;
  made.kind = kind;
  made.pass = pass;
  made.waitSeconds = waitSeconds;
  made.folder = std::move(folder);
  return made;
}

class ScriptedEngine : public Engine {
 public:
  ScriptedEngine(std::shared_ptr<FakeEngine> script, EngineOptions options)
      : script_(std::move(script)), options_(std::move(options)) {}

  std::filesystem::path downloads() const override { return options_.home / "Downloads"; }

  TransferStatus status() override {
    script_->record(call(FakeEngine::Call::Kind::status));
    return script_->answerStatus();
  }

  TransferSummary run(PassKind kind, double waitSeconds) override {
    script_->record(call(FakeEngine::Call::Kind::run, kind, waitSeconds));
    return script_->answerRun(kind, waitSeconds);
  }

  void setDestination(const std::filesystem::path& folder) override {
    script_->record(
        call(FakeEngine::Call::Kind::setDestination, PassKind::automatic, 0, folder.string()));
    script_->answerSetDestination(folder);
  }

  void setRateLimit(std::optional<double> bytesPerSecond) override {
    FakeEngine::Call made = call(FakeEngine::Call::Kind::setRateLimit);
    made.rate = bytesPerSecond;
    script_->record(std::move(made));
  }

  NASDestination checkedFolder(const std::filesystem::path& folder) override {
    return NASDestination{folder.string(), "/", "//fake/share", "smbfs"};
  }

  std::optional<NASDestination> destination() override {
    script_->record(call(FakeEngine::Call::Kind::destination));
    return script_->answerDestination();
  }

  TransferJournal journal() override {
    script_->record(call(FakeEngine::Call::Kind::journal));
    return {};
  }

  std::vector<ItemState> items(double waitSeconds) override {
    script_->record(call(FakeEngine::Call::Kind::items, PassKind::automatic, waitSeconds));
    return script_->answerItems(waitSeconds);
  }

 private:
  std::shared_ptr<FakeEngine> script_;
  EngineOptions options_;
};

}  // namespace

std::function<std::unique_ptr<Engine>(EngineOptions, EngineCallbacks)> FakeEngine::factory() {
  std::weak_ptr<FakeEngine> weak = weak_from_this();
  return [weak](EngineOptions options, EngineCallbacks callbacks) -> std::unique_ptr<Engine> {
    auto self = weak.lock();
    if (!self)
      throw TransferFailure("The fake engine is gone.");
    self->record(call(Call::Kind::open));
    {
      std::lock_guard lock(self->mutex_);
      // An open without callbacks (the model's reader of the items during a
      // pass) leaves those of the engine that runs the passes.
      if (callbacks.stopRequested) {
        self->callbacks_ = callbacks;
        self->options_ = options;
      }
      if (self->openError_)
        throw TransferFailure(*self->openError_);
    }
    return std::make_unique<ScriptedEngine>(self, std::move(options));
  };
}

void FakeEngine::setOpenError(std::optional<std::string> sentence) {
  std::lock_guard lock(mutex_);
  openError_ = std::move(sentence);
}

void FakeEngine::setStatus(TransferStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void FakeEngine::setStatusError(std::optional<std::string> sentence) {
  std::lock_guard lock(mutex_);
  statusError_ = std::move(sentence);
}

void FakeEngine::setSummary(TransferSummary summary) {
  std::lock_guard lock(mutex_);
  summary_ = summary;
}

void FakeEngine::setRunError(std::optional<std::string> sentence) {
  std::lock_guard lock(mutex_);
  runError_ = std::move(sentence);
}

void FakeEngine::setItems(std::vector<ItemState> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
}

void FakeEngine::setDestinationError(std::optional<std::string> sentence) {
  std::lock_guard lock(mutex_);
  destinationError_ = std::move(sentence);
}

void FakeEngine::setPassItems(std::vector<PassItem> items) {
  std::lock_guard lock(mutex_);
  passItems_ = std::move(items);
}

void FakeEngine::setDuringPass(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  duringPass_ = std::move(action);
}

void FakeEngine::holdPasses(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
  // Ending the hold drops unused releases, so a later hold starts from zero. Passes already
  // waiting go on because their wait also ends when hold_ is false.
  if (!hold)
    releases_ = 0;
  changed_.notify_all();
}

void FakeEngine::release() {
  std::lock_guard lock(mutex_);
  // Each waiting pass takes one release: with two waiting, 2 are added and both go on. With none
  // waiting, 1 is stored, and the next held pass goes straight through.
  releases_ += waiting_ > 0 ? waiting_ : 1;
  changed_.notify_all();
}

bool FakeEngine::passWaiting() const {
  std::lock_guard lock(mutex_);
  return waiting_ > 0;
}

bool FakeEngine::waitForPass(int timeoutMs) {
  std::unique_lock lock(mutex_);
  // Recorded calls wake this wait too, so the condition is checked each time; on a timeout its
  // last value is the result.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return waiting_ > 0; });
}

std::vector<FakeEngine::Call> FakeEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeEngine::count(Call::Kind kind) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const Call& call : calls_)
    n += call.kind == kind;
  return n;
}

void FakeEngine::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

EngineCallbacks FakeEngine::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

std::optional<EngineOptions> FakeEngine::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

int FakeEngine::stopsSeen() const {
  std::lock_guard lock(mutex_);
  return stopsSeen_;
}

void FakeEngine::record(Call call) {
  // Taken on the caller's own thread, which lets a test check where the engine was called from.
  call.thread = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void FakeEngine::setCopyingUntilStopped(bool copying) {
  std::lock_guard lock(mutex_);
  copyingUntilStopped_ = copying;
}

bool FakeEngine::copyingUntilStopped() const {
  std::lock_guard lock(mutex_);
  return copyingUntilStopped_;
}

TransferStatus FakeEngine::answerStatus() {
  std::lock_guard lock(mutex_);
  if (statusError_)
    throw TransferFailure(*statusError_);
  return status_;
}

TransferSummary FakeEngine::answerRun(PassKind, double) {
  EngineCallbacks callbacks;
  std::vector<PassItem> items;
  std::function<void()> during;
  {
    std::unique_lock lock(mutex_);
    if (hold_) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return releases_ > 0 || !hold_; });
      if (releases_ > 0)
        --releases_;
      --waiting_;
      changed_.notify_all();
    }
    if (runError_)
      throw TransferFailure(*runError_);
    callbacks = callbacks_;
    items = passItems_;
    during = duringPass_;
  }
  for (const PassItem& item : items) {
    if (callbacks.stopRequested && callbacks.stopRequested()) {
      std::lock_guard lock(mutex_);
      ++stopsSeen_;
      break;
    }
    if (callbacks.activity)
      callbacks.activity(true);
    if (item.untilStopped) {
      setCopyingUntilStopped(true);
      for (std::int64_t done = 0; !(callbacks.stopRequested && callbacks.stopRequested());) {
        done = std::min(item.bytes, done + std::max<std::int64_t>(1, item.bytes / 1000));
        if (callbacks.progress)
          callbacks.progress({item.name, done, item.bytes, TransferStage::copying});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      {
        std::lock_guard lock(mutex_);
        ++stopsSeen_;
      }
      if (callbacks.log)
        callbacks.log("Stopped moving " + item.name + ". It stays in Downloads.");
      if (callbacks.activity)
        callbacks.activity(false);
      setCopyingUntilStopped(false);
      break;
    }
    if (callbacks.progress) {
      callbacks.progress({item.name, 0, item.bytes, TransferStage::copying});
      callbacks.progress({item.name, item.bytes, item.bytes, TransferStage::copying});
      callbacks.progress({item.name, item.bytes, item.bytes, TransferStage::verifying});
    }
    if (callbacks.log) {
      for (const std::string& line : item.log)
        callbacks.log(line);
    }
    if (callbacks.activity)
      callbacks.activity(false);
  }
  if (during)
    during();
  std::lock_guard lock(mutex_);
  return summary_;
}

void FakeEngine::answerSetDestination(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (destinationError_)
    throw TransferFailure(*destinationError_);
  // Only the path changes; the mount details come from the current status, or from these defaults
  // when it has no destination. The result lands in status_, so later status() and destination()
  // answers show it.
  NASDestination destination =
      status_.destination.value_or(NASDestination{"", "/mnt/nas", "//nas/share", "smbfs"});
  destination.path = folder.string();
  status_.destination = destination;
}

std::optional<NASDestination> FakeEngine::answerDestination() {
  std::lock_guard lock(mutex_);
  return status_.destination;
}

std::vector<ItemState> FakeEngine::answerItems(double) {
  std::lock_guard lock(mutex_);
  return items_;
}

TransferStatus connectedStatus(const std::string& mountPoint, std::int64_t localItems) {
  TransferStatus status;
  status.connected = true;
  status.message = "NAS connected";
  status.localItems = localItems;
  status.destination =
      NASDestination{mountPoint + "/Downloads", mountPoint, "//nas/share", "smbfs"};
  return status;
}

TransferStatus disconnectedStatus(const std::string& mountPoint) {
  // Keeps the destination and leaves localItems at zero; only the flag and the message differ.
  TransferStatus status = connectedStatus(mountPoint);
  status.connected = false;
  status.message = "NAS unavailable";
  return status;
}

}  // namespace larkferry::test
