// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What larkferryctl shows while a pass runs: the engine's log lines, the
// progress of the item in hand, and the pass's summary, in one of four forms.
//
//   terminal  standard error is a terminal: one line per item, redrawn in
//             place ("big.iso: copying 41.9 MB of 300.0 MB (13%) · 20.1 MB/s
//             · 13 s left"), wiped before each log line; log lines and the
//             summary go to standard output, each after the time of day.
//   lines     standard error is no terminal (a script, a service's journal):
//             a progress line per item on standard error when it starts and
//             every kLineSeconds while it lasts, each after the time of day;
//             its end is the engine's log line, on standard output.
//   quiet     --quiet: the log lines and the summary only.
//   json      --json: one JSON object per line on standard output, for every
//             log line ({"event":"log"}), for progress ({"event":"progress"},
//             at each stage's start and end and at most every second
//             between) and for the summary ({"event":"summary"}).
//
// Calling sequence: the engine's callbacks call log() and progress(); the
// command calls summary() or note() when the pass is over. One thread.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "records/item_state.h"
#include "records/transfer_rate.h"
#include "records/transfer_summary.h"

namespace larkferry {

enum class ProgressStyle { terminal, lines, quiet, json };

class ProgressView {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kRedrawSeconds = 0.1;  // terminal
  static constexpr double kLineSeconds = 10;     // lines
  static constexpr double kRecordSeconds = 1;    // json

  // Output goes to `out` (standard output) and `err` (standard error).
  ProgressView(ProgressStyle style, std::ostream& out, std::ostream& err);

  // An engine log line ("Moved report.pdf → …").
  void log(const std::string& message);
  // A line of the command's own ("Stopped.").
  void note(const std::string& message) { log(message); }
  void progress(const TransferProgress& progress);
  void summary(const TransferSummary& summary);

  // "big.iso: copying 41.9 MB of 300.0 MB (13%) · 20.1 MB/s · 13 s left",
  // the rate and the time left once known.
  static std::string describe(const TransferProgress& progress,
                              std::optional<double> bytesPerSecond,
                              std::optional<double> secondsLeft);

 private:
  void wipe();
  void logLine(const std::string& text);

  const ProgressStyle style_;
  std::ostream& out_;
  std::ostream& err_;
  TransferRate rate_;
  bool drawn_ = false;                      // terminal: a progress line stands
  std::optional<Clock::time_point> shown_;  // the last progress shown
  // The item and stage last shown; cleared by each log line, which ends it.
  std::optional<std::pair<std::string, TransferStage>> showing_;
};

// "HH:MM:SS" of the present local time.
std::string timeOfDay();

}  // namespace larkferry
