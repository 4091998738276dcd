// SPDX-License-Identifier: GPL-3.0-or-later
// larkferryctl stopped by SIGKILL at every file-system call of a transfer
// whose NAS folder lies on the real sshfs share: the exclusive rename answers
// EINVAL there, so a folder is published by copy and a file by hard link.
// After each stop the next passes must leave no entry but the one complete
// copy at any user-visible name on the share (I3), losing nothing: for a move
// into a subfolder that the move makes on the way, and for a numbered
// re-download that the share already holds, which ends removed locally with
// no copy of its own.

#include <gtest/gtest.h>

#include "support/fault_loop.h"
#include "support/shares.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

struct Scenario {
  const char* name;
  ItemShape shape;
  std::string subfolder = {};  // a rule's subfolder, made by the move
  bool alreadyOnNAS = false;   // a numbered re-download whose bytes the share holds
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class CrashOnSshfs : public testing::TestWithParam<Scenario> {};

TEST_P(CrashOnSshfs, EveryCallLeavesOnlyTheCompleteCopyVisible) {
  if (const std::string why = tracingUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  LARKFERRY_REQUIRE_SHARE(sshfs, Share::kSshfs);
  const TempDir scratch;
  WorldPlan plan;
  plan.shape = GetParam().shape;
  plan.subfolder = GetParam().subfolder;
  plan.alreadyOnNAS = GetParam().alreadyOnNAS;
  plan.shareParent = sshfs;
  const LoopCounts counts =
      crashAtEveryPoint([plan] { return std::make_unique<TransferWorld>(plan); }, scratch.path());
  EXPECT_GT(counts.points, 10);
}

const Scenario kScenarios[] = {
    {"FilePublishedByLink", ItemShape::kFile},
    {"TreePublishedByCopy", ItemShape::kTree},
    {"FileIntoANewSubfolder", ItemShape::kFile, "Documents/2027"},
    {"ReDownloadAlreadyOnTheNas", ItemShape::kFile, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashOnSshfs, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& scenario) {
                           return std::string(scenario.param.name);
                         });

}  // namespace
}  // namespace larkferry::test
