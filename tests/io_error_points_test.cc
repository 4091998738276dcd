// SPDX-License-Identifier: GPL-3.0-or-later
// Every file-system call of one transfer failing with an I/O error, once or
// from then on: the run says why, loses nothing and overwrites nothing, and
// once the fault is gone the next passes finish the move.

#include <gtest/gtest.h>

#include "support/fault_loop.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

struct Scenario {
  const char* name;
  WorldPlan plan;
  bool persistent;
  // Run by default. The others repeat, call for call, what these cover (a
  // tree published by rename is the tree of the copy scenario up to its
  // publication and the file's after it) and run in a full run only.
  bool always;
};

const Scenario kScenarios[] = {
    {.name = "FileOnce", .plan = {.shape = ItemShape::kFile}, .persistent = false, .always = true},
    {.name = "FileFromThenOn",
     .plan = {.shape = ItemShape::kFile},
     .persistent = true,
     .always = true},
    {.name = "TreePublishedByCopyOnce",
     .plan = {.shape = ItemShape::kTree, .renameRefused = true},
     .persistent = false,
     .always = true},
    {.name = "TreePublishedByCopyFromThenOn",
     .plan = {.shape = ItemShape::kTree, .renameRefused = true},
     .persistent = true,
     .always = true},
    {.name = "FileBesideATakenNameOnce",
     .plan = {.shape = ItemShape::kFile, .nameTaken = true},
     .persistent = false,
     .always = true},
    {.name = "FileBesideATakenNameFromThenOn",
     .plan = {.shape = ItemShape::kFile, .nameTaken = true},
     .persistent = true,
     .always = false},
    {.name = "TreeWithLinkOnce",
     .plan = {.shape = ItemShape::kTree},
     .persistent = false,
     .always = false},
    {.name = "TreeWithLinkFromThenOn",
     .plan = {.shape = ItemShape::kTree},
     .persistent = true,
     .always = false},
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class IoErrorDuringTransfer : public testing::TestWithParam<Scenario> {};

TEST_P(IoErrorDuringTransfer, EveryCallFailsCleanlyAndTheNextPassesFinish) {
  if (const std::string why = tracingUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Scenario& scenario = GetParam();
  if (!scenario.always && !fullReliabilityRun()) {
    GTEST_SKIP() << "Repeats the other scenarios; LARKFERRY_RELIABILITY_FULL=1 runs it.";
  }
  const TempDir scratch;
  const auto plan = scenario.plan;
  const LoopCounts counts = failEveryPoint([plan] { return std::make_unique<TransferWorld>(plan); },
                                           scratch.path(), scenario.persistent);
  // The loop must have aimed at a real share of the run, not at a handful of
  // calls: a tenth of the traced calls is well under what any scenario visits.
  EXPECT_GT(counts.points, counts.calls / 10);
}

std::string scenarioName(const testing::TestParamInfo<Scenario>& scenario) {
  return scenario.param.name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, IoErrorDuringTransfer, testing::ValuesIn(kScenarios),
                         scenarioName);

}  // namespace
}  // namespace larkferry::test
