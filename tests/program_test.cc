// SPDX-License-Identifier: GPL-3.0-or-later
// The tests' one program runner (support/program.h): what a program is given
// and what it leaves.

#include "support/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace larkferry::test {
namespace {

using namespace std::chrono_literals;

TEST(Program, ReturnsStatusAndBothStreamsApartOrInOrder) {
  const auto apart = runProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(apart.status, 3);
  EXPECT_EQ(apart.out, "out\n");
  EXPECT_EQ(apart.err, "err\n");
  EXPECT_EQ(apart.describe(), "exit 3");

  const auto result =
      runProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {.mergeOutput = true});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "out\nerr\n");

  const auto errorOnly = runProgram("/bin/sh", {"-c", "echo only >&2"}, {.mergeOutput = true});
  EXPECT_EQ(errorOnly.status, 0);
  EXPECT_EQ(errorOnly.out, "only\n");
}

TEST(Program, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const auto result = runProgram("/bin/echo", {"$HOME", "a b", "-n", ";", "`x`"});
  EXPECT_EQ(result.out, "$HOME a b -n ; `x`\n");
}

TEST(Program, KeepsTheBytesAsTheyAreAndReadsLargeOutputBeforeWaiting) {
  const auto bytes = runProgram("/usr/bin/printf", {"a\\377b"}, {.mergeOutput = true});
  EXPECT_EQ(bytes.out, "a\377b");

  // Far more than a pipe holds: a runner that waited first would hang here.
  const auto large =
      runProgram("/bin/sh", {"-c", "head -c 3000000 /dev/zero"}, {.mergeOutput = true});
  EXPECT_EQ(large.status, 0);
  EXPECT_EQ(large.out.size(), 3000000u);
}

TEST(Program, AProgramThatCannotStartRaisesThePlatformError) {
  try {
    runProgram("/nonexistent/tool", {});
    FAIL() << "started a program that does not exist";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(Program, TheEnvironmentIsTheTestsOwnChangedOrExactlyTheOneGiven) {
  ::setenv("LARKFERRY_PROGRAM_TEST", "inherited", 1);
  const auto changed = runProgram("/bin/sh", {"-c", "echo \"$LARKFERRY_PROGRAM_TEST $ADDED\""},
                                  {.environment = {{"ADDED", "added"}}});
  EXPECT_EQ(changed.out, "inherited added\n");
  const auto removed = runProgram("/bin/sh", {"-c", "echo \"[$LARKFERRY_PROGRAM_TEST]\""},
                                  {.environment = {{"LARKFERRY_PROGRAM_TEST", std::nullopt}}});
  EXPECT_EQ(removed.out, "[]\n");
  const auto exact =
      runProgram("/usr/bin/env", {}, {.environment = {{"ONLY", "this"}}, .cleanEnvironment = true});
  EXPECT_EQ(exact.out, "ONLY=this\n");
  ::unsetenv("LARKFERRY_PROGRAM_TEST");
}

// A program of its own group that runs out of time is killed with all it
// started, which would otherwise hold its output open.
TEST(Program, OutOfTimeTheWholeGroupIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = runProgram("/bin/sh", {"-c", "sleep 60 & sleep 60"},
                                 {.ownProcessGroup = true, .timeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.describe(), "timed out");
}

TEST(Program, NamesWithoutASlashAreFoundInPath) {
  const auto result = runProgram("sh", {"-c", "exit 7"});
  EXPECT_EQ(result.status, 7);
}

}  // namespace
}  // namespace larkferry::test
