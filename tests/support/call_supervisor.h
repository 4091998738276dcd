// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Faults aimed by the file a call names, whichever thread makes it.
//
// strace counts the calls of each system call per thread, and injects at the
// N-th call of every thread at once: a call that any of several helper
// threads may make, as timing decides, cannot be aimed that way. A
// CallSupervisor aims by path instead. The program is started through a
// small launcher (tests/launcher/notify_launcher.cc) that installs a seccomp
// filter handing the chosen system calls to a user-notification listener;
// the supervisor, a thread of the test, receives each such call while it
// waits in the kernel, works out the file it names (its path argument joined
// to its folder descriptor, or what its descriptor refers to, both read from
// /proc), and counts the calls of that system call on that file in the order
// the kernel hands them over. The aimed one fails with an errno, or the
// program is killed while the call waits, so that the call never happens; or
// the world is changed while it waits (AimedFault::meanwhile). Every other
// call goes on untouched.
//
// Counting across threads is exact where the program orders the calls on
// one file (a file is opened, read and closed before the next step on it
// begins), whatever runs beside them.
//
// strace may trace the same run, without --seccomp-bpf: its stop at a call's
// entry comes before the filter, so every call is logged, a failed one with
// the errno given here.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace larkferry::test {

struct AimedFault {
  std::string syscall;  // "openat", "fsync", "close"...
  std::string path;     // as the supervisor's `normalize` gives it
  int occurrence = 1;   // the N-th call of `syscall` naming `path`, over every thread
  int error = 0;        // the errno to fail it with; 0: kill the program instead
  // And every later call of `syscall` fails too, whatever it names.
  bool persistent = false;
  // When set, no fault: the aimed call waits while this runs in the
  // supervisor's thread, then goes on untouched. A change made to the world
  // at an exact step of the program, as another writer might make it.
  std::function<void()> meanwhile = nullptr;
  // When set (and no `meanwhile`), no fault either: the program is sent this
  // signal while the aimed call waits, then the call goes on (a user's
  // Ctrl-C at an exact step).
  int signal = 0;
};

// One call the supervisor was handed.
struct SupervisedCall {
  pid_t thread = 0;     // as this process sees it
  pid_t ownThread = 0;  // as the program sees it (in its own PID namespace), as strace logs it
  std::string syscall;
  std::string path;  // normalised
  int occurrence = 0;
  bool faulted = false;  // failed or killed here
};

class CallSupervisor {
 public:
  // `normalize` turns a path as the kernel names it into the form the faults
  // are written in (the test's temporary folder and the names made anew for
  // every run replaced by placeholders). The calls of `observed` are handed
  // over too and only recorded, for a run that learns what the faults will
  // be aimed at. Throws std::invalid_argument for a system call it cannot
  // aim at.
  CallSupervisor(std::vector<AimedFault> faults,
                 std::function<std::string(const std::string&)> normalize,
                 const std::vector<std::string>& observed = {});
  // The system calls it can aim at: every call of kFileSystemCalls that names a file.
  static std::vector<std::string> aimable();
  ~CallSupervisor();
  CallSupervisor(const CallSupervisor&) = delete;
  CallSupervisor& operator=(const CallSupervisor&) = delete;

  // The words to put before the program's own command (after strace's).
  std::vector<std::string> launcher() const;

  // Once the program has ended: waits for the supervising thread and returns
  // every call it was handed, in order. A program that never started leaves
  // it empty.
  std::vector<SupervisedCall> finish();

 private:
  void supervise();
  void handle(int listener, void* request, void* response);

  std::vector<AimedFault> faults_;
  std::function<std::string(const std::string&)> normalize_;
  std::vector<int> numbers_;  // the system calls handed over
  int ours_ = -1;             // our end of the socket
  int theirs_ = -1;           // the launcher's end, inherited
  int stop_[2] = {-1, -1};    // a pipe that wakes the thread to stop
  int persistentError_ = 0;   // once a persistent fault has landed
  std::string persistentCall_;
  std::vector<SupervisedCall> calls_;
  std::map<std::pair<std::string, std::string>, int> counted_;  // calls per system call and path
  std::thread thread_;
};

}  // namespace larkferry::test
