// SPDX-License-Identifier: GPL-3.0-or-later
// A stop request heard during an item: at every point the engine asks (each
// chunk of the copy, each MiB and each start of a verifying read, in a file
// and in a folder), the item stops, stays in Downloads as it was, and leaves
// nothing on the NAS; the next transfer moves it. Once the copy is verified
// the item is no longer stopped, and a pass stopped after a publication
// finishes its item and leaves the others waiting.

#include "engine/stop_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/retry_schedule.h"
#include "platform/directory.h"
#include "support/declared_share.h"
#include "support/engine_steps.h"
#include "support/files.h"
#include "support/tree_image.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// A file of three copy chunks, or a folder with two large files and small
// ones beside and below them.
std::string makeItem(const fs::path& downloads, bool folder) {
  if (!folder) {
    writeFile(downloads / "movie.mkv", patternBytes(9 << 20));
    makeQuiet(downloads / "movie.mkv");
    return "movie.mkv";
  }
  const fs::path album = downloads / "album";
  writeFile(album / "a.raw", patternBytes(3 << 20, 2));
  writeFile(album / "sub" / "b.raw", patternBytes((3 << 20) + 17, 3));
  for (int i = 0; i < 5; ++i) {
    writeFile(album / ("small-" + std::to_string(i)), patternBytes(1000 + i, 4 + i));
  }
  makeQuiet(album);
  return "album";
}

class StopRequestTest : public ::testing::TestWithParam<bool> {
 protected:
  StopRequestTest() : name_(makeItem(share_.downloads(), GetParam())) {}

  // A transfer whose stop request answers true from its `stopAt`-th question
  // on (never when 0); returns how often it was asked.
  int transferStoppingAt(int stopAt, bool& stopped) {
    int asked = 0;
    auto engine = share_.engine(&lines_, {}, EngineCallbacks{.stopRequested = [&] {
      return ++asked >= stopAt && stopAt > 0;
    }});
    stopped = false;
    try {
      transferAlone(*engine, name_, share_.destination());
    } catch (const TransferStopped& stop) {
      EXPECT_EQ(std::string(stop.what()), "Stopped moving " + name_ + ". It stays in Downloads.");
      stopped = true;
    }
    return asked;
  }

  // An engine on the clock `now` whose front asks it to stop once the copy
  // of its first item has begun, and from then on.
  std::unique_ptr<DownloadsTransferEngine> engineStoppingInItsCopy(const Instant& now) {
    auto stop = std::make_shared<bool>(false);
    return share_.engine(
        &lines_, {},
        EngineCallbacks{.progress =
                            [stop](const TransferProgress& progress) {
                              if (progress.stage == TransferStage::copying && progress.done > 0) {
                                *stop = true;
                              }
                            },
                        .stopRequested = [stop] { return *stop; },
                        .clock = [&now] { return now; }});
  }

  DeclaredShare share_;
  const std::string name_;
  std::vector<std::string> lines_;
};

TEST_P(StopRequestTest, AStopAtEveryPointLeavesTheItemWholeAndNothingOnTheNas) {
  const TreeImage item = imageOf(share_.downloads() / name_);
  bool stopped = false;
  // How often a transfer that is never stopped asks, counted on a world of
  // its own, so that this one stays untouched.
  int points = 0;
  {
    DeclaredShare counting;
    const std::string name = makeItem(counting.downloads(), GetParam());
    auto engine = counting.engine(nullptr, {}, EngineCallbacks{.stopRequested = [&] {
                                    ++points;
                                    return false;
                                  }});
    transferAlone(*engine, name, counting.destination());
  }
  ASSERT_GT(points, 6);  // the copy's chunks and the reads' steps at least
  // How often a folder's copy reports depends on when its small files end:
  // a count a little off is met as the first point that is not reached.
  int point = 1;
  for (;; ++point) {
    SCOPED_TRACE("stopped at question " + std::to_string(point) + " of " + std::to_string(points));
    transferStoppingAt(point, stopped);
    if (!stopped) {
      break;
    }
    EXPECT_EQ(imageOf(share_.downloads() / name_), item);
    EXPECT_EQ(listDirectory(share_.nasFolder()), std::vector<std::string>{});
    const auto fresh = share_.engine();
    for (const TransferReceipt& receipt : fresh->store().journal().receipts) {
      EXPECT_EQ(receipt.phase, Phase::abandoned);
    }
    ASSERT_LT(point, points + 10);
  }
  EXPECT_GT(point, points - 5);
  // Not stopped, the transfer moved it.
  EXPECT_FALSE(present(share_.downloads() / name_));
  EXPECT_EQ(imageOf(share_.nasFolder() / name_), item);
  EXPECT_EQ(listDirectory(share_.nasFolder()), std::vector<std::string>{name_});
}

// Asked to stop once the copy is verified, the transfer is not stopped: the
// stop window has closed before "verified", and nothing after asks.
TEST_P(StopRequestTest, AfterTheVerificationTheItemFinishes) {
  bool stop = false;
  auto engine = share_.engine(&lines_, {.afterCommit = [&] { stop = true; }},
                              EngineCallbacks{.stopRequested = [&] { return stop; }});
  const TreeImage item = imageOf(share_.downloads() / name_);
  transferAlone(*engine, name_, share_.destination());
  EXPECT_FALSE(present(share_.downloads() / name_));
  EXPECT_EQ(imageOf(share_.nasFolder() / name_), item);
}

// A pass asked to stop while publishing its first item finishes that one and
// leaves the next waiting, counted as waiting and not backed off.
TEST_P(StopRequestTest, APassStoppedAfterAPublicationFinishesItAndLeavesTheRest) {
  writeFile(share_.downloads() / "zz-later.txt", "later");
  makeQuiet(share_.downloads() / "zz-later.txt");
  bool stop = false;
  auto engine = share_.engine(&lines_, {.afterCommit = [&] { stop = true; }},
                              EngineCallbacks{.stopRequested = [&] { return stop; }});
  const TransferSummary summary = engine->run(PassKind::now);
  EXPECT_EQ(summary.moved, 1);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(summary.waiting, 1);
  EXPECT_FALSE(present(share_.downloads() / name_));
  EXPECT_TRUE(present(share_.downloads() / "zz-later.txt"));
}

// A pass stopped during the copy: the item stays, counted as waiting with
// its line, is no failure, and is left alone by automatic passes for an hour,
// so the next check does not start it again; a pass "now" moves it.
TEST_P(StopRequestTest, AStoppedItemWaitsAnHourForAutomaticPassesAndMovesNow) {
  const Instant start = Instant::now();
  Instant now = start;
  // Stopped once its copy has begun; the passes after it by an engine whose
  // front asks nothing.
  auto engine = engineStoppingInItsCopy(now);
  const TransferSummary stopped = engine->run(PassKind::now);
  EXPECT_EQ(stopped.moved, 0);
  EXPECT_EQ(stopped.failed, 0);
  EXPECT_EQ(stopped.waiting, 1);
  EXPECT_EQ(lines_,
            std::vector<std::string>{"Stopped moving " + name_ + ". It stays in Downloads."});
  EXPECT_TRUE(present(share_.downloads() / name_));
  EXPECT_EQ(listDirectory(share_.nasFolder()), std::vector<std::string>{});
  for (const auto& [key, record] : readRetries(retriesFile(share_.stateDirectory()))) {
    EXPECT_EQ(record.failures, 0) << key;
  }

  engine = share_.engine(&lines_, {}, EngineCallbacks{.clock = [&] { return now; }});
  for (const double later : {15.0, 59 * 60.0}) {
    now = Instant{start.sinceReference + later};
    const TransferSummary automatic = engine->run(PassKind::automatic, 0);
    EXPECT_EQ(automatic.moved, 0) << later;
    EXPECT_EQ(automatic.waiting, 1) << later;
    EXPECT_TRUE(present(share_.downloads() / name_)) << later;
  }
  const RetryMap retries = readRetries(retriesFile(share_.stateDirectory()));
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries.begin()->second.reason, "stopped by request");
  EXPECT_EQ(retries.begin()->second.failures, 0);

  const TransferSummary next = engine->run(PassKind::now);
  EXPECT_EQ(next.moved, 1);
  EXPECT_FALSE(present(share_.downloads() / name_));
}

// An hour after the stop, automatic passes take the item again.
TEST_P(StopRequestTest, AnHourAfterTheStopAnAutomaticPassMovesTheItem) {
  Instant now = Instant::now();
  // Stopped once its copy has begun; the passes after it by an engine whose
  // front asks nothing.
  auto engine = engineStoppingInItsCopy(now);
  ASSERT_EQ(engine->run(PassKind::now).waiting, 1);
  engine = share_.engine(&lines_, {}, EngineCallbacks{.clock = [&] { return now; }});
  now = Instant{now.sinceReference + 3601};
  EXPECT_EQ(engine->run(PassKind::automatic, 0).moved, 1);
  EXPECT_FALSE(present(share_.downloads() / name_));
}

INSTANTIATE_TEST_SUITE_P(Items, StopRequestTest, ::testing::Values(false, true),
                         [](const auto& item) { return item.param ? "Folder" : "File"; });

}  // namespace
}  // namespace larkferry::test
