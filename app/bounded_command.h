// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A child process that may never hang its caller: standard input from
// /dev/null (never closed: some tools crash on a closed descriptor), output
// and errors collected together, and a time limit after which the child's
// whole process group is killed.

#include <chrono>
#include <string>
#include <vector>

namespace larkferry {

struct BoundedCommandResult {
  bool started = false;   // false when the program could not be started
  bool timedOut = false;  // killed at the limit
  int exitCode = -1;      // the exit status when it ended by itself, else -1
  std::string output;     // standard output and error, interleaved

  bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs `arguments` (the program first, looked up on PATH) and waits at most
// `limit`. Never throws for the child's failures.
BoundedCommandResult runBoundedCommand(const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds limit);

}  // namespace larkferry
