// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkferry::test {

// Running programs as separate processes: the one runner of the tests.
//
//   runProgram(LARKFERRY_CTL, {"status"})                  to its end
//   runProgram("/bin/sh", {"-c", "..."}, {.mergeOutput = true})
//   RunningProgram running(LARKFERRY_CTL, {"watch"});      while the test acts
//
// The program is named by a path, or by a name looked up in PATH.

// How a program is started.
struct ProgramOptions {
  // Environment changes over the test's own: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment = {};
  // Standard error a terminal (a pseudo-terminal the test reads), so that the
  // program shows what it shows only to a person watching.
  bool terminalStderr = false;
  // The variables of `environment` alone, none of the test's own.
  bool cleanEnvironment = false;
  // Standard error into the pipe of standard output, both in the order
  // written: everything arrives in `out`.
  bool mergeOutput = false;
  // A process group of its own, killed as a whole once the program has ended
  // or its time is up: nothing it started outlives it.
  bool ownProcessGroup = false;
  // How long runProgram lets it run before killing it.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// What a finished program left.
struct ProgramResult {
  int status = -1;        // the exit status, or 128 + the signal that ended it
  int signal = 0;         // the signal that ended it, else 0
  bool timedOut = false;  // killed when its time was up
  std::string out;        // standard output (and error, with mergeOutput)
  std::string err;        // standard error

  // "exit 3", "signal 9" or "timed out", for messages.
  std::string describe() const;
};

// A program started with exactly `arguments` (no shell), its standard input
// /dev/null, its standard output and error collected while it runs. The
// destructor kills and reaps a program still running.
class RunningProgram {
 public:
  // Throws std::system_error when the program cannot be started.
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const ProgramOptions& options = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;

  // Waits until `ready` holds for (standard output, standard error) as
  // collected so far, or the program has closed both, or `timeout` passed.
  // Returns whether `ready` held.
  bool waitForOutput(const std::function<bool(const std::string&, const std::string&)>& ready,
                     std::chrono::milliseconds timeout);

  // Waits for the program to end (killing it after `timeout`) and returns its
  // exit status, or 128 + the signal that ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Waits as `wait` does and returns everything the program left.
  ProgramResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  std::string standardOutput() const;
  std::string standardError() const;

 private:
  void collect(int outFd, int errFd);

  pid_t pid_ = -1;
  bool ownProcessGroup_ = false;
  std::optional<int> status_;
  int signal_ = 0;
  bool timedOut_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
  std::thread reader_;
};

// Runs a program to its end, or until `options.timeout`. Throws
// std::system_error when it cannot be started.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const ProgramOptions& options = {});

}  // namespace larkferry::test
