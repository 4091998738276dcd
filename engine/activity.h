// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The activity callback (EngineCallbacks::activity) is told true when the
// engine starts transfer work on an item and false when that work ends,
// however it ends. Work nests (a transfer's own cleanup, recovery inside a
// pass): only the outermost begin and end reach the callback.

#include <cassert>
#include <functional>

namespace larkferry {

// The nesting count behind the callback, which must outlive it. Used from
// the engine's one thread.
class Activity {
 public:
  explicit Activity(const std::function<void(bool)>& callback) : callback_(callback) {}

  void begin() {
    if (depth_++ == 0 && callback_) {
      callback_(true);
    }
  }
  void end() {
    assert(depth_ > 0);
    if (depth_-- == 1 && callback_) {
      callback_(false);
    }
  }

 private:
  const std::function<void(bool)>& callback_;
  int depth_ = 0;  // begun and not yet ended; never below zero
};

// Begins activity for its lifetime: ends it exactly once, however the scope
// is left.
class ActivityScope {
 public:
  explicit ActivityScope(Activity& activity) : activity_(activity) { activity_.begin(); }
  ~ActivityScope() { activity_.end(); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  Activity& activity_;
};

}  // namespace larkferry
