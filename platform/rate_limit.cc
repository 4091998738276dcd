// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

namespace larkferry {

namespace {

RateLimit::Clock::duration seconds(double value) {
  return std::chrono::duration_cast<RateLimit::Clock::duration>(
      std::chrono::duration<double>(value));
}

}  // namespace

RateLimit::RateLimit(double bytesPerSecond, std::function<bool()> stopped)
    : bytesPerSecond_(bytesPerSecond), stopped_(std::move(stopped)), paidAt_(Clock::now()) {
  if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond)) {
    throw std::invalid_argument("a rate limit must be a positive number of bytes per second");
  }
}

void RateLimit::take(std::int64_t bytes) {
  Clock::time_point until;
  {
    const std::lock_guard lock(mutex_);
    paidAt_ = std::max(paidAt_, Clock::now() - seconds(kBurstSeconds)) +
              seconds(static_cast<double>(std::max<std::int64_t>(bytes, 0)) / bytesPerSecond_);
    until = paidAt_;
  }
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    if (stopped_ && stopped_()) {
      return;
    }
    std::this_thread::sleep_for(std::min(until - now, seconds(kWakeSeconds)));
  }
}

RateLimit::Clock::time_point RateLimit::paidAt() const {
  const std::lock_guard lock(mutex_);
  return paidAt_;
}

}  // namespace larkferry
