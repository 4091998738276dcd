// SPDX-License-Identifier: GPL-3.0-or-later
// Real deaths on real shares: larkferryctl moving a folder to the loopback
// SMB (GVFS) and sshfs shares is killed with SIGKILL at a random moment,
// then started again. However it died, the folder's bytes are never lost,
// what was on the share stays as it was, and two passes finish the move.
// Every third item is changed after its kill, so that a copy interrupted
// there belongs to a version that no longer exists. Once the item has moved,
// no hidden staging entry of it is left on the share.
//
// Iterations per share: 10 by default (CI), 100 with
// LARKFERRY_RELIABILITY_FULL=1 (200 kills over both shares), or
// LARKFERRY_KILL_ITERATIONS. The moments come from a seed printed at the
// start; LARKFERRY_KILL_SEED replays one.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "records/json_codec.h"
#include "support/content_tree.h"
#include "support/files.h"
#include "support/journal_fixture.h"
#include "support/program.h"
#include "support/shares.h"
#include "support/staging_entries.h"
#include "support/temp_dir.h"
#include "support/traced_run.h"
#include "support/transfer_world.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kRunLimit{120'000};

int iterations() {
  if (const char* count = std::getenv("LARKFERRY_KILL_ITERATIONS")) {
    return std::atoi(count);
  }
  return fullReliabilityRun() ? 100 : 10;
}

std::uint32_t seed() {
  if (const char* given = std::getenv("LARKFERRY_KILL_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

class KillOnShare : public testing::TestWithParam<Share> {
 protected:
  // larkferryctl with this test's home and state folder and the machine's
  // own mount table, where the share is a real FUSE mount.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {LARKFERRY_CTL, "--home", home_.string(), "--state-dir",
                                     (home_ / "state").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  // A folder of a few hundred kilobytes: long enough to be caught midway.
  // GVFS's SMB backend cannot hold links, so only sshfs gets one.
  ContentTree makeItem(const fs::path& root, std::mt19937& random) const {
    std::uniform_int_distribution<std::size_t> size(20'000, 400'000);
    fs::create_directories(root / "raw" / "deep");
    writeFile(root / "a.jpg", patternBytes(size(random), random()));
    writeFile(root / "raw" / "b.raw", patternBytes(size(random), random()));
    writeFile(root / "raw" / "deep" / "c.txt", patternBytes(size(random) / 10, random()));
    if (GetParam() == Share::kSshfs) {
      fs::create_symlink("raw/b.raw", root / "latest");
    }
    makeQuiet(root);
    return contentTree(root);
  }

  fs::path home_;
};

TEST_P(KillOnShare, AMoveKilledAnywhereIsFinishedByTheNextPasses) {
  LARKFERRY_REQUIRE_SHARE(shareRoot, GetParam());
  const std::optional<fs::path> server = shareServerFolder(GetParam());
  ASSERT_TRUE(server);
  const TempDir local(flushFreeFolder());
  home_ = local.path() / "home";
  fs::create_directories(home_ / "Downloads");
  const TempDir nas(shareRoot);  // the NAS folder, inside the share
  const fs::path serverNas = *server / nas.path().lexically_relative(shareRoot);
  writeFile(nas.path() / "keep.txt", "kept on the share\n");
  const RunOutcome chosen =
      runCommand(command({"set-destination", nas.path().string()}), kRunLimit);
  ASSERT_EQ(chosen.status, 0) << chosen.out << chosen.err;

  const std::uint32_t start = seed();
  std::cout << "[ reliability ] kill seed " << start << " (LARKFERRY_KILL_SEED)" << std::endl;
  std::mt19937 random(start);

  // How long one whole move takes here sets the range of the moments.
  const ContentTree sample = makeItem(home_ / "Downloads" / "sample", random);
  const auto began = std::chrono::steady_clock::now();
  const RunOutcome measured = runCommand(command({"run", "--now"}), kRunLimit);
  const auto whole =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(measured.status, 0) << measured.out << measured.err;
  ASSERT_EQ(contentTree(serverNas / "sample"), sample);

  int killedMidway = 0;
  int count = 0;
  int stagingLeftAfterKills = 0;  // staging entries found on the share right after a kill
  for (int i = 0; i < iterations() && !HasFailure(); ++i, ++count) {
    const std::string name = "album-" + std::to_string(i);
    ContentTree item = makeItem(home_ / "Downloads" / name, random);
    const milliseconds moment{std::uniform_int_distribution<long>(0, whole.count())(random)};
    SCOPED_TRACE(name + " killed after " + std::to_string(moment.count()) + " ms");

    const std::vector<std::string> argv = command({"run", "--now"});
    RunningProgram running(argv.front(), {argv.begin() + 1, argv.end()});
    std::this_thread::sleep_for(moment);
    running.signal(SIGKILL);
    killedMidway += running.wait(kRunLimit) == 128 + SIGKILL ? 1 : 0;

    // Where the item's bytes are, complete, on the server: under its own
    // name, or under a numbered one when a copy cut short took the name.
    const auto publishedCopies = [&] {
      int copies = 0;
      for (const auto& entry : fs::directory_iterator(serverNas)) {
        const std::string entryName = entry.path().filename().string();
        copies += !entryName.starts_with('.') && entryName.starts_with(name) &&
                  contentTree(entry.path()) == item;
      }
      return copies;
    };
    // I1 and I2 after the death and after each restart; I3 after the second.
    const auto itemSafe = [&] {
      bool held = false;
      for (const auto& entry : fs::directory_iterator(home_ / "Downloads")) {
        held = held || (entry.path().filename().string().starts_with(".nas-download-pending-") &&
                        contentTree(entry.path() / "payload") == item);
      }
      return held || contentTree(home_ / "Downloads" / name) == item || publishedCopies() > 0;
    };
    EXPECT_TRUE(itemSafe()) << "I1 after the kill";
    const std::size_t staged = stagingEntries(serverNas).size();
    EXPECT_LE(staged, 1u) << "more than one staging entry for the item";
    stagingLeftAfterKills += static_cast<int>(staged);
    // A change after a kill during the copy (or before it): the next pass
    // moves the new version, and a staged copy of the old one is debris.
    const auto pastTheCopy = [&] {
      const auto receipts = journalOnDisk(home_ / "state").receipts;
      return std::any_of(receipts.begin(), receipts.end(), [&](const TransferReceipt& receipt) {
        return receipt.name == name && receipt.isActive() && receipt.phase != Phase::copying;
      });
    };
    if (i % 3 == 2 && present(home_ / "Downloads" / name) && !pastTheCopy()) {
      writeFile(home_ / "Downloads" / name / "a.jpg", patternBytes(30'000, random()));
      makeQuiet(home_ / "Downloads" / name);
      item = contentTree(home_ / "Downloads" / name);
    }
    for (int pass = 1; pass <= 2; ++pass) {
      const RunOutcome run = runCommand(command({"run", "--now"}), kRunLimit);
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
      if (pass == 2) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
      }
      EXPECT_TRUE(itemSafe()) << "I1 after pass " << pass;
      EXPECT_EQ(readFile(serverNas / "keep.txt"), "kept on the share\n") << "I2";
    }
    EXPECT_EQ(publishedCopies(), 1) << "I3: not published once";
    // Nothing but the complete copy under the item's name or a numbered
    // variant of it: no copy cut short stays where the user looks.
    for (const auto& entry : fs::directory_iterator(serverNas)) {
      const std::string entryName = entry.path().filename().string();
      if (entryName == name || entryName.starts_with(name + " (")) {
        EXPECT_EQ(contentTree(entry.path()), item) << "I3: " << entryName << " is not the item";
      }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "Downloads" / name))) << "I3: still local";
    for (const auto& entry : fs::directory_iterator(home_ / "Downloads")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".nas-download-pending-"))
          << "I3: a holding folder is left";
    }
    EXPECT_EQ(stagingEntries(serverNas), std::vector<std::string>{})
        << "I3: a hidden staging entry is left on the share";
    const auto receipts = journalOnDisk(home_ / "state").receipts;
    EXPECT_TRUE(std::none_of(receipts.begin(), receipts.end(), [](const TransferReceipt& receipt) {
      return receipt.isActive();
    })) << "I3: an unfinished receipt is left";
  }
  std::cout << "[ reliability ] " << shareName(GetParam()) << ": " << count << " kills, "
            << killedMidway << " while running (a whole move takes " << whole.count() << " ms), "
            << stagingLeftAfterKills
            << " staging entries on the share right after a kill, none left by the passes"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Shares, KillOnShare, testing::Values(Share::kSmb, Share::kSshfs),
                         [](const testing::TestParamInfo<Share>& share) {
                           return share.param == Share::kSmb ? "Smb" : "Sshfs";
                         });

}  // namespace
}  // namespace larkferry::test
