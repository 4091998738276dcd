// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/transfer_rate.h"

#include <cmath>

#include "records/transfer_summary.h"

namespace larkferry {

namespace {

double secondsBetween(TransferRate::Clock::time_point from, TransferRate::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void TransferRate::update(const TransferProgress& progress, Clock::time_point at) {
  const bool sameStage = latest_ && latest_->item == progress.item &&
                         latest_->stage == progress.stage && latest_->done <= progress.done;
  if (!sameStage) {
    samples_.clear();
  }
  latest_ = progress;
  samples_.push_back(Sample{at, progress.done});
  // Keep one sample at or before the window's start, so that the window is
  // always spanned whole once the reports are that old.
  while (samples_.size() > 2 && secondsBetween(samples_[1].at, at) >= kWindowSeconds) {
    samples_.pop_front();
  }
}

std::optional<double> TransferRate::bytesPerSecond() const {
  if (samples_.size() < 2) {
    return std::nullopt;
  }
  const double span = secondsBetween(samples_.front().at, samples_.back().at);
  if (span < kLeastSeconds) {
    return std::nullopt;
  }
  return static_cast<double>(samples_.back().done - samples_.front().done) / span;
}

std::optional<double> TransferRate::secondsLeft() const {
  if (latest_ && latest_->done >= latest_->total) {
    return 0.0;
  }
  const std::optional<double> rate = bytesPerSecond();
  if (!rate || *rate <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(latest_->total - latest_->done) / *rate;
}

std::string formatRate(double bytesPerSecond) {
  return formatByteCount(std::llround(bytesPerSecond)) + "/s";
}

}  // namespace larkferry
