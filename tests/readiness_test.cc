// SPDX-License-Identifier: GPL-3.0-or-later
// The readiness rule the pass and the per-item states share.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/pass.h"

namespace larkferry {
namespace {

// All moments below are seconds after this one.
constexpr double kBase = 1'800'000'000;

// Shifts a row's small offset onto the shared base, so at(29) is Unix second 1'800'000'029 and the
// tables can speak in plain seconds.
Instant at(double seconds) {
  return Instant::fromUnixSeconds(kBase + seconds);
}

// One entry last modified `modified` seconds after the base.
ItemIdentity modifiedAt(double modified) {
  // Fields not set here keep the defaults of ItemIdentity. The mode is octal for a regular file
  // with permissions rw-r--r--.
  ItemIdentity entry;
  entry.mode = 0100644;
  // Whole seconds go here and the nanoseconds stay 0, so a fraction in a row would be dropped.
  // Rows that expect an exact readyAt must use whole seconds for newestChange.
  entry.modifiedSeconds = static_cast<std::int64_t>(std::floor(kBase + modified));
  entry.modifiedNanoseconds = 0;
  return entry;
}

struct ReadinessCase {
  const char* name;
  std::string item = "report.pdf";
  double newestChange = 0;  // the newest entry's modification
  double since = 0;         // when the passes first saw this snapshot
  double now = 0;
  PassKind kind = PassKind::automatic;
  bool released = false;  // held as unfinished until `since`
  Readiness::Verdict verdict = Readiness::Verdict::ready;
  // NAN stands for "not checked": the ready and unfinished rows leave it so, and the test then
  // looks at the verdict alone.
  double readyAt = NAN;  // for changing and waiting
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadinessCase. PrintToStringParamName builds the test names from its output, which is why row
// names must be unique and free of spaces and punctuation.
void PrintTo(const ReadinessCase& row, std::ostream* out) {
  *out << row.name;
}

class ReadinessTest : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(ReadinessTest, DecidesAsThePassWould) {
  const ReadinessCase& row = GetParam();
  // An older entry beside the newest: only the newest decides.
  const IdentitySnapshot snapshot{{"", modifiedAt(row.newestChange - 500)},
                                  {"inner", modifiedAt(row.newestChange)}};
  const ReadinessRule rule{.quietPeriod = 30, .wait = 3600, .kind = row.kind};
  const Readiness verdict =
      readiness(row.item, snapshot, at(row.since), at(row.now), rule, row.released);
  EXPECT_EQ(verdict.verdict, row.verdict);
  if (!std::isnan(row.readyAt)) {
    EXPECT_DOUBLE_EQ(verdict.at.unixSeconds(), kBase + row.readyAt);
  }
}

using Verdict = Readiness::Verdict;

INSTANTIATE_TEST_SUITE_P(Rows, ReadinessTest,
                         ::testing::Values(ReadinessCase{.name = "UnfinishedName",
                                                         .item = "movie.mkv.part",
                                                         .now = 99'999,
                                                         .verdict = Verdict::unfinished},
                                           ReadinessCase{.name = "UnfinishedNameInCapitals",
                                                         .item = "A.CRDOWNLOAD",
                                                         .now = 99'999,
                                                         .kind = PassKind::now,
                                                         .verdict = Verdict::unfinished},
                                           ReadinessCase{.name = "ChangedWithinTheQuietPeriod",
                                                         .now = 29,
                                                         .verdict = Verdict::changing,
                                                         .readyAt = 30},
                                           ReadinessCase{.name = "ChangedWithinTheQuietPeriodNow",
                                                         .now = 29,
                                                         .kind = PassKind::now,
                                                         .verdict = Verdict::changing,
                                                         .readyAt = 30},
                                           ReadinessCase{.name = "ChangedInTheFuture",
                                                         .newestChange = 100,
                                                         .now = 0,
                                                         .verdict = Verdict::changing,
                                                         .readyAt = 130},
                                           ReadinessCase{.name = "QuietButWithinTheWait",
                                                         .now = 3599,
                                                         .verdict = Verdict::waiting,
                                                         .readyAt = 3600},
                                           ReadinessCase{.name = "TheWaitRunsFromTheSighting",
                                                         .since = 1000,
                                                         .now = 4000,
                                                         .verdict = Verdict::waiting,
                                                         .readyAt = 4600},
                                           ReadinessCase{.name = "QuietAndWaitedOut",
                                                         .now = 3600,
                                                         .verdict = Verdict::ready},
                                           ReadinessCase{.name = "APassNowSkipsTheWait",
                                                         .now = 30,
                                                         .kind = PassKind::now,
                                                         .verdict = Verdict::ready},
                                           // A download its companion held until 5000:
                                           // quiet only 30 s after, its files long
                                           // unchanged, even for a pass now.
                                           ReadinessCase{.name = "ReleasedQuietCountsFromRelease",
                                                         .since = 5000,
                                                         .now = 5029,
                                                         .kind = PassKind::now,
                                                         .released = true,
                                                         .verdict = Verdict::changing,
                                                         .readyAt = 5030},
                                           ReadinessCase{.name = "ReleasedAndQuiet",
                                                         .since = 5000,
                                                         .now = 5030,
                                                         .kind = PassKind::now,
                                                         .released = true,
                                                         .verdict = Verdict::ready}),
                         ::testing::PrintToStringParamName());

// Comparisons with NaN are false, so a rule that asked "is it still too early?" would let an
// unknown moment through as ready. The rule must ask whether the moment has been reached.
TEST(Readiness, AMomentThatIsNotANumberIsNeverReached) {
  const IdentitySnapshot snapshot{{"", modifiedAt(0)}};
  const ReadinessRule rule{.quietPeriod = 30, .wait = 60, .kind = PassKind::automatic};
  const Instant unknown{NAN};
  // The quiet period is long over at 1000, but the wait would end at NaN + 60, which is still NaN,
  // so the item stays waiting.
  EXPECT_EQ(readiness("a", snapshot, unknown, at(1000), rule).verdict, Readiness::Verdict::waiting);
  // With now unknown, even the first check, the end of the quiet period at 30, cannot be reached.
  EXPECT_EQ(readiness("a", snapshot, at(0), unknown, rule).verdict, Readiness::Verdict::changing);
}

}  // namespace
}  // namespace larkferry
