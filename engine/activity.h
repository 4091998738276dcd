#pragma once

// The activity callback (EngineCallbacks::activity) is told true when the
// engine starts transfer work on an item and false when that work ends,
// however it ends. Work nests (a transfer's own cleanup, recovery inside a
// pass): only the outermost begin and end reach the callback.

#include "engine/downloads_transfer_engine.h"

namespace larkferry {

// Begins activity for its lifetime: calls endActivity exactly once, however
// the scope is left.
class ActivityScope {
 public:
  explicit ActivityScope(DownloadsTransferEngine& engine) : engine_(engine) {
    engine_.beginActivity();
  }
  ~ActivityScope() { engine_.endActivity(); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  DownloadsTransferEngine& engine_;
};

}  // namespace larkferry
