// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A scriptable stand-in for the engine behind engine/engine.h, for the tests of
// the model and of the windows. The test keeps a FakeEngine (shared) and hands
// its factory() to the model; the model's worker thread then calls the engine
// the factory opens, which answers from the script and records every call.
//
//   auto fake = std::make_shared<test::FakeEngine>();
//   fake->setStatus(connectedStatus());
//   fake->holdPasses();                       // run() waits for release()
//   TransferModel model(servicesWith(fake->factory()));
//   model.start();
//   QTRY_VERIFY(fake->passWaiting());         // a pass is inside run()
//   ...                                       // the model is busy now
//   fake->release();
//
// Every member is safe to call from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace larkferry::test {

class FakeEngine : public std::enable_shared_from_this<FakeEngine> {
 public:
  // One call the model made, in order.
  struct Call {
    enum class Kind {
      open,
      status,
      run,
      setDestination,
      setRateLimit,
      destination,
      journal,
      items
    };
    Kind kind;
    PassKind pass = PassKind::automatic;  // run
    double waitSeconds = 0;               // run, items
    std::string folder;                   // setDestination
    std::optional<double> rate;           // setRateLimit
    std::thread::id thread;
  };

  // What run() does with the engine's callbacks while it works on one item.
  struct PassItem {
    std::string name;
    std::int64_t bytes = 0;
    std::vector<std::string> log;  // lines sent through the log callback
    // The copy goes on, reporting its first bytes every few milliseconds,
    // until a stop is requested: then the item logs "Stopped moving {name}.
    // It stays in Downloads." and ends, and so does the pass, as the
    // engine's would.
    bool untilStopped = false;
  };

  // The factory to give the model: opens an engine answering from this script,
  // or throws the open error when one is set.
  std::function<std::unique_ptr<Engine>(EngineOptions, EngineCallbacks)> factory();

  // ---- the script
  void setOpenError(std::optional<std::string> sentence);
  void setStatus(TransferStatus status);
  // status() throws TransferFailure(sentence) while set.
  void setStatusError(std::optional<std::string> sentence);
  void setSummary(TransferSummary summary);
  // run() throws TransferFailure(sentence) while set.
  void setRunError(std::optional<std::string> sentence);
  void setItems(std::vector<ItemState> items);
  // setDestination() throws TransferFailure(sentence) while set; otherwise it
  // stores a destination for `folder` with `destinationTemplate`'s mount.
  void setDestinationError(std::optional<std::string> sentence);
  // The items a pass "transfers": for each one run() asks stopRequested, then
  // reports activity true, progress (copying, then verifying), its log lines and
  // activity false. A stop request leaves the rest; the item in hand finishes.
  void setPassItems(std::vector<PassItem> items);
  // Something run() does on the worker thread after its items (a test uses it
  // to unmount a share in the middle of a pass, say).
  void setDuringPass(std::function<void()> action);

  // ---- holding a pass open
  // From now on run() waits inside, before its items, until release().
  void holdPasses(bool hold = true);
  // Lets every waiting run() (and the next one, if none waits yet) go on.
  void release();
  // Whether a run() is waiting inside now. Tests on the main thread poll it
  // with QTRY_VERIFY, so that the event loop runs meanwhile.
  bool passWaiting() const;
  // Blocks until a run() is waiting inside; false after `timeoutMs`. Only for
  // a thread other than the one whose event loop starts the pass.
  bool waitForPass(int timeoutMs = 5000);

  // ---- what happened
  std::vector<Call> calls() const;
  int count(Call::Kind kind) const;
  void clearCalls();
  // The callbacks the model gave at open (empty before the first open).
  EngineCallbacks callbacks() const;
  // The options the model gave at open.
  std::optional<EngineOptions> options() const;
  // Times stopRequested returned true during passes.
  int stopsSeen() const;
  // Whether an `untilStopped` item is being copied now.
  bool copyingUntilStopped() const;

  // Used by the engine the factory opens.
  TransferStatus answerStatus();
  TransferSummary answerRun(PassKind kind, double waitSeconds);
  void answerSetDestination(const std::filesystem::path& folder);
  std::optional<NASDestination> answerDestination();
  std::vector<ItemState> answerItems(double waitSeconds);
  void record(Call call);

 private:
  void setCopyingUntilStopped(bool copying);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> openError_;
  TransferStatus status_;
  std::optional<std::string> statusError_;
  TransferSummary summary_;
  std::optional<std::string> runError_;
  std::vector<ItemState> items_;
  std::optional<std::string> destinationError_;
  std::vector<PassItem> passItems_;
  std::function<void()> duringPass_;
  bool hold_ = false;
  int releases_ = 0;  // releases not yet taken by a waiting run()
  int waiting_ = 0;   // run() calls waiting inside
  std::vector<Call> calls_;
  EngineCallbacks callbacks_;
  std::optional<EngineOptions> options_;
  int stopsSeen_ = 0;
  bool copyingUntilStopped_ = false;
};

// A connected status on an SMB share at `mountPoint`, with `localItems` items.
TransferStatus connectedStatus(const std::string& mountPoint =
                                   "/run/user/0/gvfs/"
                                   "smb-share:server=nas,share=share",
                               std::int64_t localItems = 0);
// The same destination, not connected.
TransferStatus disconnectedStatus(const std::string& mountPoint =
                                      "/run/user/0/gvfs/"
                                      "smb-share:server=nas,share=share");

}  // namespace larkferry::test
