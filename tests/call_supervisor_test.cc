// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/call_supervisor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/traced_run.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Runs `script` under sh through the supervisor, with strace logging the
// file-system calls to `log` when given.
RunOutcome runSupervised(CallSupervisor& supervisor, const std::string& script,
                         const fs::path& log = {}) {
  std::vector<std::string> argv;
  if (!log.empty()) {
    // strace comes first on the command line, so it wraps the supervisor's launcher as well as the
    // shell; `-f` makes it follow the children that sh starts.
    argv = {
        "strace", "-f", "-qq", "-o", log.string(), "-e", std::string("trace=") + kFileSystemCalls,
        "--"};
  }
  for (const std::string& word : supervisor.launcher()) {
    argv.push_back(word);
  }
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  return runCommand(argv, std::chrono::seconds(30));
}

// Identity function given to the supervisor, so that recorded paths can be compared directly with
// file.string().
std::string keep(const std::string& path) {
  return path;
}

TEST(CallSupervisor, FailsTheAimedCallOfAFileWhicheverProcessMakesIt) {
  TempDir dir;
  const fs::path file = dir.path() / "aimed";
  writeFile(file, "text\n");
  CallSupervisor supervisor({AimedFault{"openat", file.string(), 2, EIO}}, keep);
  // Three readers at once, and other files opened around them.
  const RunOutcome run =
      runSupervised(supervisor,
                    "cat " + file.string() + " /etc/hostname >/dev/null; (cat " + file.string() +
                        " & cat " + file.string() + " & wait) 2>&1",
                    dir.path() / "trace.log");
  const std::vector<SupervisedCall> calls = supervisor.finish();

  int opens = 0;
  int faulted = 0;
  for (const SupervisedCall& call : calls) {
    if (call.syscall == "openat" && call.path == file.string()) {
      ++opens;
      faulted += call.faulted ? 1 : 0;
      EXPECT_EQ(call.faulted, call.occurrence == 2);
    }
  }
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(faulted, 1);
  EXPECT_NE(run.out.find("Input/output error"), std::string::npos) << run.out << run.err;
  // strace saw the call fail as its own.
  int failedInTrace = 0;
  for (const TracedCall& call : readTrace(dir.path() / "trace.log")) {
    failedInTrace += call.name == "openat" && call.firstString() == file.string() &&
                     call.result.starts_with("-1 EIO");
  }
  EXPECT_EQ(failedInTrace, 1);
}

TEST(CallSupervisor, KillsTheProgramBeforeTheAimedCallHappens) {
  TempDir dir;
  const fs::path made = dir.path() / "made";
  CallSupervisor supervisor({AimedFault{"mkdir", made.string(), 1, 0}}, keep);
  const RunOutcome run =
      runSupervised(supervisor, "mkdir " + made.string() + "; echo status $?; touch " +
                                    (dir.path() / "after").string());
  const std::vector<SupervisedCall> calls = supervisor.finish();

  EXPECT_FALSE(fs::exists(made));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls.front().faulted);
  // The shell sees its mkdir killed, and goes on.
  EXPECT_NE(run.out.find("status 137"), std::string::npos) << run.out << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "after"));
}

TEST(CallSupervisor, AimsAtADescriptorByTheFileItRefersTo) {
  TempDir dir;
  const fs::path file = dir.path() / "flushed";
  CallSupervisor supervisor({AimedFault{"fsync", file.string(), 1, ENOSPC, true}}, keep);
  const RunOutcome run =
      runSupervised(supervisor, "echo a > " + file.string() + "; sync " + file.string() +
                                    "; sync " + (dir.path()).string() + "; echo status $?");
  const std::vector<SupervisedCall> calls = supervisor.finish();

  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().path, file.string());
  EXPECT_TRUE(calls.front().faulted);
  // Persistent: the later flush of another file fails too.
  EXPECT_NE(run.out.find("status 1"), std::string::npos) << run.out << run.err;
}

}  // namespace
}  // namespace larkferry::test
