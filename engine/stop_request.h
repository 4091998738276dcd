// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The user's request to stop, heard during an item and not only between
// items (EngineCallbacks::stopRequested).
//
// A transfer opens a StopWindow for its item from its start until its copy
// is verified and flushed, the last moment before "verified" is saved.
// Inside the window, every report of progress (each chunk of the copy, each
// MiB of a verifying read, the start of each) first asks whether to stop, and
// throws TransferStopped when asked to. The transfer then rolls back as after
// any failure before "verified": its staging entry is removed once proven to
// hold nothing but its own copy, the receipt ends "abandoned", and the item
// stays in Downloads, untouched. The pass counts it as waiting, not failed,
// leaves the remaining items waiting, and has automatic passes leave the
// stopped item for an hour (RetrySchedule::stopped); a pass "now" takes it.
//
// Outside the window (publication, the local cleanup, recovery) a stop request
// is not heard: those steps take seconds and end where the journal says the
// item is whole on the NAS.

#include <functional>
#include <optional>
#include <string>

#include "records/transfer_failure.h"

namespace larkferry {

// "Stopped moving {name}. It stays in Downloads."
class TransferStopped : public TransferFailure {
 public:
  explicit TransferStopped(const std::string& name)
      : TransferFailure("Stopped moving " + name + ". It stays in Downloads.") {}
};

// The front's request (which may be empty and must outlive this), and the
// item that may stop now. Used from the engine's one thread; the reads of a
// manifest ask on the calling thread only.
class StopRequest {
 public:
  explicit StopRequest(const std::function<bool()>& requested) : requested_(requested) {}

  // Whether a front can ask at all.
  bool askable() const { return static_cast<bool>(requested_); }
  // Whether the front asks the pass to stop.
  bool asked() const { return requested_ && requested_(); }
  // Throws TransferStopped for the item in hand when the front asks to stop
  // and a StopWindow is open.
  void stopIfRequested() const {
    if (stoppable_ && asked()) {
      throw TransferStopped(*stoppable_);
    }
  }

 private:
  friend class StopWindow;

  const std::function<bool()>& requested_;
  // The item in hand while it may still stop (StopWindow), else empty.
  mutable std::optional<std::string> stoppable_;
};

// Lets a stop request stop the item `name` for its lifetime.
class StopWindow {
 public:
  StopWindow(const StopRequest& stop, const std::string& name) : stop_(stop) {
    stop_.stoppable_ = name;
  }
  ~StopWindow() { close(); }
  // Ends the window before the scope does.
  void close() { stop_.stoppable_.reset(); }
  StopWindow(const StopWindow&) = delete;
  StopWindow& operator=(const StopWindow&) = delete;

 private:
  const StopRequest& stop_;
};

}  // namespace larkferry
