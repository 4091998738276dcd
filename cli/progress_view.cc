// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/utf8.h"
#include "records/wait_text.h"

namespace larkferry {

namespace {

const char* stageName(TransferStage stage) {
  return stage == TransferStage::copying ? "copying" : "verifying";
}

double secondsBetween(ProgressView::Clock::time_point from, ProgressView::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The columns of the terminal on standard error; 0 when it does not say.
std::size_t terminalColumns() {
  winsize size{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// `text` cut to `columns` characters (code points), the cut marked with "…",
// so that a redrawn line never wraps.
std::string fitted(const std::string& text, std::size_t columns) {
  if (columns == 0) {
    return text;
  }
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      continue;
    }
    if (++characters == columns) {
      return text.substr(0, i) + "…";
    }
  }
  return text;
}

}  // namespace

std::string timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

ProgressView::ProgressView(ProgressStyle style, std::ostream& out, std::ostream& err)
    : style_(style), out_(out), err_(err) {}

std::string ProgressView::describe(const TransferProgress& progress,
                                   std::optional<double> bytesPerSecond,
                                   std::optional<double> secondsLeft) {
  const int percent = progress.total > 0
                          ? static_cast<int>(100.0 * static_cast<double>(progress.done) /
                                             static_cast<double>(progress.total))
                          : 100;
  std::string text = visibleText(progress.item) + ": " + stageName(progress.stage) + " " +
                     formatByteCount(progress.done) + " of " + formatByteCount(progress.total) +
                     " (" + std::to_string(percent) + "%)";
  if (bytesPerSecond) {
    text += " · " + formatRate(*bytesPerSecond);
  }
  if (secondsLeft && progress.done < progress.total) {
    text += " · " + describeWait(*secondsLeft) + " left";
  }
  return text;
}

void ProgressView::wipe() {
  if (drawn_) {
    err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }
}

void ProgressView::logLine(const std::string& text) {
  wipe();
  // One line each: a name in it shows its line breaks as escapes.
  out_ << timeOfDay() << "  " << visibleText(text) << std::endl;
}

void ProgressView::log(const std::string& message) {
  showing_.reset();
  if (style_ == ProgressStyle::json) {
    out_ << nlohmann::json{{"event", "log"}, {"time", timeOfDay()}, {"message", message}}.dump()
         << std::endl;
    return;
  }
  logLine(message);
}

void ProgressView::progress(const TransferProgress& progress) {
  if (style_ == ProgressStyle::quiet) {
    return;
  }
  const Clock::time_point now = Clock::now();
  rate_.update(progress, now);
  const bool itemStarts = !showing_ || showing_->first != progress.item;
  const bool stageStarts = itemStarts || showing_->second != progress.stage;
  const bool stageEnds = progress.done >= progress.total;
  const double since = shown_ ? secondsBetween(*shown_, now) : INFINITY;
  bool show = false;
  switch (style_) {
    case ProgressStyle::terminal:
      show = stageStarts || stageEnds || since >= kRedrawSeconds;
      break;
    case ProgressStyle::lines:
      show = itemStarts || since >= kLineSeconds;
      break;
    case ProgressStyle::json:
      show = stageStarts || stageEnds || since >= kRecordSeconds;
      break;
    case ProgressStyle::quiet:
      break;
  }
  if (!show) {
    return;
  }
  showing_.emplace(progress.item, progress.stage);
  shown_ = now;
  const std::optional<double> rate = rate_.bytesPerSecond();
  const std::optional<double> left = rate_.secondsLeft();
  switch (style_) {
    case ProgressStyle::terminal:
      err_ << "\r\033[K" << fitted(describe(progress, rate, left), terminalColumns()) << std::flush;
      drawn_ = true;
      break;
    case ProgressStyle::lines:
      err_ << timeOfDay() << "  " << describe(progress, rate, left) << std::endl;
      break;
    case ProgressStyle::json: {
      nlohmann::json record{{"event", "progress"},
                            {"item", displayableUTF8(progress.item)},
                            {"stage", stageName(progress.stage)},
                            {"done", progress.done},
                            {"total", progress.total},
                            {"bytesPerSecond", nullptr},
                            {"secondsLeft", nullptr}};
      if (rate) {
        record["bytesPerSecond"] = std::llround(*rate);
      }
      if (left) {
        record["secondsLeft"] = std::ceil(*left);
      }
      out_ << record.dump() << std::endl;
      break;
    }
    case ProgressStyle::quiet:
      break;
  }
}

void ProgressView::summary(const TransferSummary& summary) {
  if (style_ == ProgressStyle::json) {
    out_ << nlohmann::json{{"event", "summary"},
                           {"time", timeOfDay()},
                           {"moved", summary.moved},
                           {"waiting", summary.waiting},
                           {"failed", summary.failed},
                           {"freedBytes", summary.freedBytes},
                           {"message", summary.description()}}
                .dump()
         << std::endl;
    return;
  }
  logLine(summary.description());
}

}  // namespace larkferry
