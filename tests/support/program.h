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

// How a program is started.
struct ProgramOptions {
  // Environment changes over the test's own: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment = {};
  // Standard error a terminal (a pseudo-terminal the test reads), so that the
  // program shows what it shows only to a person watching.
  bool terminalStderr = false;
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

  std::string standardOutput() const;
  std::string standardError() const;

 private:
  void collect(int outFd, int errFd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
  std::thread reader_;
};

// What a finished program left.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const ProgramOptions& options = {});

}  // namespace larkferry::test
