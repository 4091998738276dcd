// SPDX-License-Identifier: GPL-3.0-or-later
// Items that keep failing back off: the rule, the schedule, and a pass over
// a declared share whose copy fails every time.

#include "engine/retry_schedule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/wait_text.h"
#include "support/declared_share.h"
#include "support/files.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

TEST(RetryScheduleTest, ConsecutiveFailuresWaitOneIntervalThenDoubleUpToAnHour) {
  struct Row {
    std::int64_t failures;
    double nextTry;  // seconds after the failure, with the 15 s interval
    std::string said;
  };
  const std::vector<Row> table = {
      {0, 0, "0 s"},       {1, 15, "15 s"},   {2, 30, "30 s"},   {3, 60, "1 min"},
      {4, 120, "2 min"},   {5, 240, "4 min"}, {6, 480, "8 min"}, {7, 960, "16 min"},
      {8, 1920, "32 min"}, {9, 3600, "1 h"},  {10, 3600, "1 h"}, {200, 3600, "1 h"},
  };
  for (const auto& [failures, nextTry, said] : table) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(retryDelay(failures, 15), nextTry);
    EXPECT_EQ(describeWait(retryDelay(failures, 15)), said);
  }
  EXPECT_EQ(retryDelay(1, 60), 60);
  EXPECT_EQ(retryDelay(7, 60), 3600);
  EXPECT_EQ(describeWait(90), "2 min");
  EXPECT_EQ(describeWait(2520), "42 min");
  EXPECT_EQ(describeWait(5400), "90 min");
  // An instant and "now" read a moment apart.
  EXPECT_EQ(describeWait(3600.0002), "1 h");
  EXPECT_EQ(describeWait(29.87), "30 s");
}

TEST(RetryScheduleTest, AChangeOrAPassNowRetriesAtOnceAndASuccessForgets) {
  const Instant start{1000};
  RetrySchedule first({}, PassKind::automatic, start, 15);
  EXPECT_FALSE(first.deferred("a.iso", "print-1"));
  EXPECT_EQ(first.failed("a.iso", "print-1", "Copying a.iso failed."),
            "Next try for a.iso in 15 s.");
  EXPECT_TRUE(first.changed());

  // Eight seconds later: still backing off; unchanged records write nothing.
  RetrySchedule second(first.records(), PassKind::automatic, Instant{1008}, 15);
  EXPECT_TRUE(second.deferred("a.iso", "print-1"));
  EXPECT_FALSE(second.changed());
  // A pass "now" tries it.
  RetrySchedule now(first.records(), PassKind::now, Instant{1008}, 15);
  EXPECT_FALSE(now.deferred("a.iso", "print-1"));
  // So does a change to the item, which forgets its failures.
  RetrySchedule changed(first.records(), PassKind::automatic, Instant{1008}, 15);
  EXPECT_FALSE(changed.deferred("a.iso", "print-2"));
  EXPECT_TRUE(changed.records().empty());

  RetrySchedule later(first.records(), PassKind::automatic, Instant{1015}, 15);
  EXPECT_FALSE(later.deferred("a.iso", "print-1"));
  EXPECT_EQ(later.failed("a.iso", "print-1", "Copying a.iso failed."),
            "Next try for a.iso in 30 s.");
  later.succeeded("a.iso");
  EXPECT_TRUE(later.records().empty());

  // A refusal is news once per reason.
  RetrySchedule refusals({}, PassKind::automatic, start, 15);
  EXPECT_TRUE(refusals.refused("x", "x is a special file and will remain local."));
  RetrySchedule again(refusals.records(), PassKind::automatic, Instant{2000}, 15);
  EXPECT_FALSE(again.refused("x", "x is a special file and will remain local."));
  EXPECT_TRUE(again.refused("x", "y.part is an unfinished download; waiting."));
}

TEST(RetryScheduleTest, TheFileRoundTripsAndAnythingUnreadableReadsAsNoFailures) {
  const RetryMap records = {{"a.iso", RetryRecord{"abc", 3, Instant{12.5}, "Copying failed."}},
                            {"caf\xc3\xa9", RetryRecord{"", 0, Instant{0}, "refused"}}};
  EXPECT_EQ(decodeRetries(encodeRetries(records)), records);
  for (const char* text : {"", "not json", "[]", "{\"a\": 1}",
                           "{\"a\": {\"failures\": -1, "
                           "\"fingerprint\": \"\", \"reason\": \"\", \"retryAt\": 0}}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(decodeRetries(text).empty());
  }
  EXPECT_TRUE(readRetries("/nonexistent/downloads-retries.json").empty());
}

// A copy that fails every time is tried once per back-off, not once per
// pass, and leaves nothing on the share; "now" and a change try at once.
TEST(RetryScheduleTest, APassSkipsAnItemThatKeepsFailingUntilItsNextTry) {
  const DeclaredShare share;
  writeFile(share.downloads() / "a.iso", "iso");
  makeQuiet(share.downloads() / "a.iso");
  std::vector<std::string> lines;
  const double base = Instant::now().sinceReference;
  double seconds = base;
  const EngineCallbacks clock{.clock = [&] { return Instant{seconds}; }};
  int copies = 0;
  const auto engine =
      share.engine(&lines,
                   {.copyOverride =
                        [&](const fs::path&, const fs::path& payload) {
                          ++copies;
                          writeFile(payload, "i");  // a partial copy, then the share is full
                          throw TransferFailure(
                              "Copying a.iso failed. Local contents are retained. No space left.");
                        }},
                   clock);
  const auto pass = [&](bool automatic, double at) {
    seconds = base + at;
    lines.clear();
    return engine->run(automatic ? PassKind::automatic : PassKind::now, 0);
  };

  EXPECT_EQ(pass(true, -60).waiting, 1);  // first seen: its wait of 30 s begins
  EXPECT_EQ(pass(true, 0).failed, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Waiting: Copying a.iso failed. Local contents are retained. No space left.",
                       "Next try for a.iso in 15 s."}));
  EXPECT_EQ(pass(true, 10), (TransferSummary{0, 1, 0, 0}));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(pass(true, 15).failed, 1);
  EXPECT_EQ(lines.back(), "Next try for a.iso in 30 s.");
  EXPECT_EQ(pass(true, 30).waiting, 1);
  EXPECT_EQ(copies, 2);
  // "Move Downloads Now" tries at once, and counts the failure.
  EXPECT_EQ(pass(false, 31).failed, 1);
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(pass(true, 32).waiting, 1);
  // A fresh engine (a restart) keeps the back-off.
  const auto restarted = share.engine(&lines, {}, clock);
  seconds = base + 33;
  EXPECT_EQ(restarted->run(PassKind::automatic, 0).waiting, 1);
  // A change to the item forgets the back-off (due at 91 s): tried as soon
  // as its own wait is over.
  writeFile(share.downloads() / "a.iso", "iso 2");
  makeQuiet(share.downloads() / "a.iso");
  EXPECT_EQ(pass(true, 40).waiting, 1);
  EXPECT_EQ(pass(true, 71).failed, 1);
  EXPECT_EQ(copies, 4);
  EXPECT_EQ(lines.back(), "Next try for a.iso in 15 s.");

  // Every failed copy took its staging entry with it and ended its receipt.
  EXPECT_TRUE(fs::is_empty(share.nasFolder()));
  for (const auto& receipt : engine->store().journal().receipts) {
    EXPECT_EQ(receipt.phase, Phase::abandoned);
  }
}

// A name the journal cannot hold is said once, with the reason, not on every
// pass and not never.
TEST(RetryScheduleTest, ARefusedItemIsLoggedOnceWithTheReason) {
  const DeclaredShare share;
  const std::string name = "caf\xe9.txt";
  writeFile(share.downloads() / name, "x");
  makeQuiet(share.downloads() / name);
  std::vector<std::string> lines;
  const std::string refusal =
      "caf\xef\xbf\xbd.txt has a name that is not valid UTF-8 and will "
      "remain local.";
  EXPECT_EQ(share.engine(&lines)->run(PassKind::now).waiting, 1);
  EXPECT_EQ(lines, std::vector<std::string>{refusal});
  lines.clear();
  EXPECT_EQ(share.engine(&lines)->run(PassKind::now).waiting, 1);
  EXPECT_EQ(share.engine(&lines)->run(PassKind::automatic).waiting, 1);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace larkferry::test
