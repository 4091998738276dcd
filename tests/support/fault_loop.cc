// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fault_loop.h"

#include <algorithm>
#include <csignal>
#include <iostream>

#include "platform/directory.h"
#include "support/staging_entries.h"

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// A loop gives up after this many failing points: by then the fault is clear
// and the rest would only repeat it.
constexpr int kFailingPointsShown = 3;

}  // namespace

int failedParts() {
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  }
  return failed;
}

namespace {

testing::AssertionResult clean(const RunOutcome& run) {
  if (run.timedOut) {
    return testing::AssertionFailure() << "the run timed out";
  }
  for (const char* sign : {"Sanitizer", "runtime error:"}) {
    if (run.err.find(sign) != std::string::npos) {
      return testing::AssertionFailure() << "a sanitizer spoke:\n" << run.err;
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult exitedWith(const RunOutcome& run, std::initializer_list<int> allowed) {
  for (const int status : allowed) {
    if (run.status == status) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure() << run.describe() << "\nstdout:\n"
                                     << run.out << "stderr:\n"
                                     << run.err;
}

// The sentence of a failed run: a whole pass refused (status 1, the reason
// on standard error), or an item waiting (status 3, "Waiting: " and why).
// When every write fails from some point on, so do the writes to the
// terminal: then the status must tell.
testing::AssertionResult reportedError(const RunOutcome& run, bool terminalFails) {
  if (run.status == 1 && ((!run.err.empty() && run.err.back() == '\n') || terminalFails)) {
    return testing::AssertionSuccess();
  }
  if (run.status == 3 && (run.out.find("Waiting: ") != std::string::npos || terminalFails)) {
    return testing::AssertionSuccess();
  }
  if (run.status == 0) {
    return testing::AssertionSuccess();  // the fault was one the pass may drop
  }
  return testing::AssertionFailure() << "no error sentence: " << run.describe() << "\nstdout:\n"
                                     << run.out << "stderr:\n"
                                     << run.err;
}

}  // namespace

// The two invariants that hold at every moment.
void expectSafe(const TransferWorld& world, const std::string& moment) {
  SCOPED_TRACE(moment);
  EXPECT_TRUE(world.itemSafe());
  EXPECT_TRUE(world.bystandersKept());
}

// Two fault-free passes: I1 and I2 after each, I3 after the second.
void recoverAndCheck(const TransferWorld& world, bool emptyHoldingAllowed) {
  for (int pass = 1; pass <= 2; ++pass) {
    const RunOutcome run = world.pass();
    SCOPED_TRACE("pass " + std::to_string(pass) + ": " + run.describe() + "\n" + run.out + run.err);
    EXPECT_TRUE(clean(run));
    // The first pass may still report an item that waits (a published
    // copy it could not prove); the second must find nothing wrong.
    if (pass == 1) {
      EXPECT_TRUE(exitedWith(run, {0, 3}));
    } else {
      EXPECT_TRUE(exitedWith(run, {0}));
    }
    expectSafe(world, "after pass " + std::to_string(pass));
  }
  EXPECT_TRUE(world.endedCleanly(emptyHoldingAllowed));
}

namespace {

void report(const char* loop, const LoopCounts& counts) {
  std::cout << "[ reliability ] " << loop << ": " << counts.points << " points of " << counts.calls
            << " traced calls";
  if (counts.dropped > 0) {
    std::cout << ", " << counts.dropped << " errors the pass dropped (exit 0)";
  }
  if (counts.skipped > 0) {
    std::cout << ", " << counts.skipped << " unreachable beside the EINVAL rename";
  }
  std::cout << std::endl;
}

}  // namespace

LoopCounts crashAtEveryPoint(const FaultPoints::WorldMaker& makeWorld, const fs::path& scratch) {
  const FaultPoints points(makeWorld, scratch);
  LoopCounts counts;
  counts.calls = static_cast<int>(points.calls().size());
  int failing = 0;
  for (const std::size_t index : points.crashPoints()) {
    const auto placement = points.place(index, "signal=KILL", false);
    if (!placement) {
      ++counts.skipped;
      continue;
    }
    ++counts.points;
    const int failedBefore = failedParts();
    SCOPED_TRACE("crash at " + points.describe(placement->index));
    const auto world = makeWorld();
    const fs::path log = scratch / "crash.log";
    const RunOutcome crashed = runTraced(points.request(*world, log, *placement));
    const bool killed = crashed.signal == SIGKILL || crashed.status == 128 + SIGKILL;
    EXPECT_TRUE(killed) << "the run was not stopped: " << crashed.describe();
    EXPECT_TRUE(points.reached(*placement, crashed, readTrace(log), world->root(), true));
    expectSafe(*world, "after the crash");
    recoverAndCheck(*world, false);

    const std::string before = world->picture();
    const RunOutcome third = world->pass();
    EXPECT_TRUE(clean(third));
    EXPECT_TRUE(exitedWith(third, {0}));
    EXPECT_EQ(world->picture(), before) << "I4: a further pass changed something";

    if (failedParts() > failedBefore && ++failing >= kFailingPointsShown) {
      ADD_FAILURE() << "stopped after " << failing << " failing crash points";
      break;
    }
  }
  report("crash", counts);
  return counts;
}

LoopCounts stopAtEveryPoint(const FaultPoints::WorldMaker& makeWorld, const fs::path& scratch) {
  const FaultPoints points(makeWorld, scratch);
  LoopCounts counts;
  counts.calls = static_cast<int>(points.calls().size());
  int failing = 0;
  int itemsStopped = 0;  // points whose item stopped, rather than finished
  for (const std::size_t index : points.crashPoints()) {
    auto placement = points.place(index, "signal=INT", false);
    if (!placement) {
      ++counts.skipped;
      continue;
    }
    // An aimed point stops nothing of itself: the program gets SIGINT while
    // the call waits, and the call goes on.
    for (AimedFault& aimed : placement->aimed) {
      aimed.signal = SIGINT;
    }
    ++counts.points;
    const int failedBefore = failedParts();
    SCOPED_TRACE("stop request at " + points.describe(placement->index));
    const auto world = makeWorld();
    // What an interrupted copy left staged before the run may stay, for a
    // later pass to continue; the stopped run itself leaves nothing staged.
    const std::vector<std::string> stagedBefore = stagingEntries(world->share().nasFolder());
    const RunOutcome stopped = runTraced(points.request(*world, scratch / "stop.log", *placement));
    EXPECT_TRUE(clean(stopped));
    // Before main has set its handler, SIGINT ends the program, as a crash.
    const bool interruptedEarly = stopped.signal == SIGINT || stopped.status == 128 + SIGINT;
    if (!interruptedEarly) {
      EXPECT_TRUE(exitedWith(stopped, {0}));
    }
    expectSafe(*world, "after the stop");
    if (stopped.out.find("Stopped moving ") != std::string::npos) {
      ++itemsStopped;
    }
    if (!interruptedEarly) {
      // A stopped item leaves nothing staged: the run ended by itself.
      for (const std::string& name : stagingEntries(world->share().nasFolder())) {
        EXPECT_TRUE(std::find(stagedBefore.begin(), stagedBefore.end(), name) != stagedBefore.end())
            << name << "\n"
            << world->where();
      }
    }
    recoverAndCheck(*world, false);
    if (failedParts() > failedBefore && ++failing >= kFailingPointsShown) {
      ADD_FAILURE() << "stopped after " << failing << " failing stop points";
      break;
    }
  }
  // Points before the item and after its publication finish it; the rest stop it.
  EXPECT_GT(itemsStopped, 0);
  std::cout << "[ reliability ] stop: " << itemsStopped << " points stopped the item in hand\n";
  report("stop", counts);
  return counts;
}

LoopCounts failEveryPoint(const FaultPoints::WorldMaker& makeWorld, const fs::path& scratch,
                          bool persistent) {
  const FaultPoints points(makeWorld, scratch);
  LoopCounts counts;
  counts.calls = static_cast<int>(points.calls().size());
  int failing = 0;
  for (const std::size_t index : points.errorPoints(persistent)) {
    for (const std::string& error : points.errnosFor(index, persistent)) {
      const auto placement = points.place(index, "error=" + error, persistent);
      if (!placement) {
        ++counts.skipped;
        continue;
      }
      ++counts.points;
      const int failedBefore = failedParts();
      SCOPED_TRACE(error + (persistent ? " from " : " at ") + points.describe(index));
      const auto world = makeWorld();
      const fs::path log = scratch / "fault.log";
      const RunOutcome faulted = runTraced(points.request(*world, log, *placement));
      EXPECT_TRUE(clean(faulted));
      // A failing call may be retried a few times, never without end: a
      // pass on a folder that fails every call still ends at once.
      const std::vector<TracedCall> trace = readTrace(log);
      EXPECT_LE(trace.size(), 2 * points.calls().size() + 500)
          << "the failed run made " << trace.size() << " calls; the fault-free one "
          << points.calls().size();
      const std::string& failed = points.calls()[index].name;
      EXPECT_TRUE(reportedError(faulted, persistent && failed.find("write") != std::string::npos));
      if (faulted.status == 0) {
        ++counts.dropped;
        std::cout << "[ reliability ] dropped: " << error << " at " << points.describe(index)
                  << std::endl;
      }
      EXPECT_TRUE(points.reached(*placement, faulted, trace, world->root(), false));
      expectSafe(*world, "after the failed run");
      recoverAndCheck(*world, true);

      if (failedParts() > failedBefore && ++failing >= kFailingPointsShown) {
        ADD_FAILURE() << "stopped after " << failing << " failing error points";
        report(persistent ? "persistent error" : "single error", counts);
        return counts;
      }
    }
  }
  report(persistent ? "persistent error" : "single error", counts);
  return counts;
}

}  // namespace larkferry::test
