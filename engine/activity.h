// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the engine tells its front while it works, beside the results of its
// operations: the activity and the log.
//
// The activity callback (EngineCallbacks::activity) is told true when the
// engine starts transfer work on an item and false when that work ends,
// however it ends. Work nests (a transfer's own cleanup, recovery inside a
// pass): only the outermost begin and end reach the callback.

#include <cassert>
#include <functional>
#include <string>

#include "platform/utf8.h"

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

// The activity log (EngineCallbacks::log), which may be empty and must
// outlive this. Every line leaves with its names made visible
// (platform/utf8.h): a name never starts a line of its own in a front's log.
class Log {
 public:
  explicit Log(const std::function<void(const std::string&)>& sink) : sink_(sink) {}

  void operator()(const std::string& line) const {
    if (sink_) {
      sink_(visibleText(line));
    }
  }

 private:
  const std::function<void(const std::string&)>& sink_;
};

}  // namespace larkferry
