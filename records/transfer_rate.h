// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The rate of the item in hand and the time it has left, measured from its
// progress reports (EngineCallbacks::progress) over the last few seconds.
//
// Calling sequence: give every report to update(), with the moment it came
// (a steady clock). A report of another item or stage, or one whose bytes
// went back, starts the measure again. bytesPerSecond() and secondsLeft()
// answer once the reports span kLeastSeconds; before that they are empty.
// Not thread-safe: one front thread feeds and asks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "records/item_state.h"

namespace larkferry {

class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  // The rate is measured over about the last kWindowSeconds.
  static constexpr double kWindowSeconds = 5;
  static constexpr double kLeastSeconds = 1;

  void update(const TransferProgress& progress, Clock::time_point at);

  // Bytes per second of the item's stage in hand.
  std::optional<double> bytesPerSecond() const;
  // At bytesPerSecond(), until the stage in hand ends; 0 once it has.
  std::optional<double> secondsLeft() const;
  // The report last given, if any.
  const std::optional<TransferProgress>& latest() const { return latest_; }

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t done;
  };
  std::optional<TransferProgress> latest_;
  std::deque<Sample> samples_;  // oldest first; the first may lie before the window
};

// "20.1 MB/s": a rate in the units of formatByteCount.
std::string formatRate(double bytesPerSecond);

}  // namespace larkferry
