// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The user's largest transfer rate, as one token bucket that every stream of
// a transfer draws from: the copy's writes and the verifying reads of the NAS
// copy, on whichever threads they run.
//
// Calling sequence: make one RateLimit for a pass; after each chunk a stream
// has moved, call take(bytes). take() sleeps until the bytes taken so far fit
// the rate, so the streams together move at most `bytesPerSecond` on average
// from the first take on. Time not used (a pause between files, a slow share)
// is credited for at most kBurstSeconds, so that a stream that stood still a
// while does not then run far above the rate.
//
// The bucket pays after the fact: a chunk already moved is paid for by the
// sleep that follows it, so a stream's first chunk is never delayed, and the
// bytes between two takes (one chunk, a few MiB) are the only burst above it.
//
// Thread-safe. A sleep ends early, looking every kWakeSeconds, once
// `stopped` (when given) answers true: a stop request does not wait for the
// bucket. `stopped` is called on the threads that take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace larkferry {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kBurstSeconds = 0.25;
  static constexpr double kWakeSeconds = 0.05;

  // `bytesPerSecond` must be positive and finite (else std::invalid_argument).
  explicit RateLimit(double bytesPerSecond, std::function<bool()> stopped = {});
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  double bytesPerSecond() const { return bytesPerSecond_; }

  // Counts `bytes` as moved and sleeps until they fit the rate, or until
  // `stopped` answers true.
  void take(std::int64_t bytes);

  // The moment by which everything taken so far fits the rate (no sleep
  // needed once it has passed).
  Clock::time_point paidAt() const;

 private:
  const double bytesPerSecond_;
  const std::function<bool()> stopped_;
  mutable std::mutex mutex_;
  // The moment the bytes taken so far are paid for at the rate, never
  // earlier than kBurstSeconds before the latest take. Guarded by mutex_.
  Clock::time_point paidAt_;
};

}  // namespace larkferry
