// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Running a program as a separate process, optionally under strace with a
// fault injected at one chosen system call: the way the reliability tests
// reach every file-system call of larkferryctl without any seam inside it.
//
// Numbering: strace counts the calls of each system call separately, and
// separately in every thread (the `when=N` of an injection is the N-th
// openat of each thread, not the N-th call of the run). A test therefore
// records one fault-free run first, reads its log with readTrace, and turns
// "the K-th call of the log" into (name, occurrence in its thread) for the
// injection. The counts only match when the run is reproducible, which the
// in-use scan over /proc would spoil (other processes come and go): the
// traced program runs in its own PID namespace, where /proc shows it and
// strace alone. A call that more than one thread may make is aimed instead
// by the file it names, through a CallSupervisor (TraceRequest::aimed), which
// counts the calls on each file over every thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/call_supervisor.h"
#include "support/program.h"

namespace larkferry::test {

// How one run ended, with what it printed (support/program.h), and the calls
// a CallSupervisor was handed on the way.
struct RunOutcome : ProgramResult {
  // The calls a CallSupervisor was handed (TraceRequest::aimed, ::observe).
  std::vector<SupervisedCall> supervised;

  // The thread, as strace logs it, of the first call the supervisor failed
  // or stopped the program at; -1 when there was none.
  int faultedThread() const;
};

// Runs `argv` (argv[0] a path, or a name found in PATH) with `environment`
// ("NAME=value" each) added to the test's own, through runProgram: standard
// input from /dev/null and both outputs captured, in its own process group,
// which is killed as a whole once `limit` has passed. Throws
// std::system_error when it cannot be started.
RunOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::vector<std::string>& environment = {});

// One system call line of an strace log.
struct TracedCall {
  std::string name;       // "openat"
  std::string arguments;  // the text between the parentheses
  std::string result;     // the text after " = ": "3", "-1 ENOENT (...)", "?"
  // 1 for the first call of `name` in its thread, 2 for the next...: what
  // an injection's `when=` counts.
  int occurrence = 0;
  int thread = 0;         // the thread's id in the log
  int threadOrdinal = 0;  // 0 for the first thread in the log (the main one), 1 for the next...

  bool failed() const { return result.starts_with("-1"); }
  bool injected() const { return result.find("(INJECTED)") != std::string::npos; }
  // The first argument as a number (a descriptor), or -1.
  int firstNumber() const;
  // The first quoted argument (a path), escapes left as strace wrote them.
  std::string firstString() const;
  // "name(first quoted argument)" with the parts that differ from run to run
  // (the test's temporary folder, receipt ids, temporary-file suffixes)
  // replaced by placeholders: equal for the same step of two runs.
  std::string step(const std::filesystem::path& root) const;
};

// The calls of a log written by strace -f -o, in the order they began; exit
// and signal lines are left out, and a call another thread interrupted
// ("<unfinished ...>", "<... resumed>") is put together again. Throws std::runtime_error when it
// cannot be read.
std::vector<TracedCall> readTrace(const std::filesystem::path& log);

// A fault for strace to inject at the `occurrence`-th call of `syscall`, or
// at that call and every later one when `persistent`. `action` is strace's:
// "signal=KILL", "error=EIO".
struct Fault {
  std::string syscall;
  std::string action;
  int occurrence = 1;  // 0: every call
  bool persistent = false;
};

struct TraceRequest {
  std::vector<std::string> command;
  std::string syscalls;                  // the traced set, comma-separated
  std::vector<Fault> faults;             // at most one per system call
  std::vector<std::string> paths;        // strace -P: only calls naming these
  std::filesystem::path log;             // strace -o; empty: none kept
  bool ownProcessNamespace = true;       // see the comment at the top
  std::vector<std::string> environment;  // added for the traced program
  std::vector<std::string> options;      // more strace options ("-yy", "-s", "4096")
  std::chrono::milliseconds limit{120'000};
  // Faults aimed by the file a call names, whichever thread makes it
  // (support/call_supervisor.h); strace's `faults` may not be at those calls.
  std::vector<AimedFault> aimed;
  // Every call a supervisor can aim at is handed to it and recorded, to learn
  // what faults can be aimed at.
  bool observe = false;
  // How the supervisor writes paths: normalizedPath for the world's folder.
  std::function<std::string(const std::string&)> normalizePath;
};

// `path`, as the kernel names it, with the parts that differ from run to run
// (the folder `root`, receipt ids, temporary-file suffixes, the numbers of
// processes, pipes and sockets) replaced by placeholders, as TracedCall::step
// does.
std::string normalizedPath(const std::string& path, const std::filesystem::path& root);

// Runs the request's command under strace. The result is the command's
// (strace passes its status or signal on).
RunOutcome runTraced(const TraceRequest& request);

// The set of system calls the reliability tests trace: every call that
// creates, changes, flushes, opens or closes a file or folder, or takes the
// lock. Each either changes what is on disk or has a failure the program
// must handle. Left out are the calls that only look (stat, getdents, read,
// readlink), which change nothing and which the in-use scan makes by the
// thousand, and `open`, which glibc never makes here while the sanitizer
// runtime's start-up opens of /proc/self would only add noise.
extern const char* const kFileSystemCalls;

// Empty when runTraced can work here (strace installed, and a PID namespace
// can be made: root); otherwise why not.
std::string tracingUnavailable();

}  // namespace larkferry::test
