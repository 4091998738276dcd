// SPDX-License-Identifier: GPL-3.0-or-later
// The per-item states, read-only, against a Downloads holding one item of
// each state: through the engine's face and through larkferryctl.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/retry_schedule.h"
#include "records/identity_fingerprint.h"
#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/program.h"
#include "support/sample_records.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using Kind = ItemState::Kind;

class ItemStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto engine = share_.engine();
    const auto quiet = [&](const std::string& name, const std::string& bytes) {
      writeFile(downloads() / name, bytes);
      makeQuiet(downloads() / name);
    };
    // Seen unchanged for `secondsAgo` by earlier passes.
    ArrivalMap arrivals;
    const auto seen = [&](const std::string& name, double secondsAgo) {
      arrivals[name] =
          ArrivalObservation{identityFingerprint(engine->scanner().snapshot(downloads() / name)),
                             Instant{now_.sinceReference - secondsAgo}};
    };
    writeFile(downloads() / "movie.mkv.part", "partial");
    fs::create_symlink("/elsewhere", downloads() / "link");
    quiet("inflight.bin", "in flight");
    writeFile(downloads() / "fresh.txt", "just written");
    quiet("report.pdf", "report");
    seen("report.pdf", 600);
    quiet("old.pdf", "old");
    seen("old.pdf", 7200);
    quiet("a.iso", "iso");
    seen("a.iso", 7200);
    ASSERT_EQ(::mkfifo((downloads() / "pipe").c_str(), 0600), 0);
    fs::create_directory(downloads() / "notes");
    quiet("notes/notes.txt", "notes");
    makeQuiet(downloads() / "notes");
    seen("notes", 7200);
    writeFile(downloads() / ".hidden", "never listed");

    engine->store().withLock([&](const LockHeld& lock) {
      engine->store().write(arrivals, engine->store().arrivalsPath(), lock);
      engine->store().write(
          TransferJournal{1, {fileReceipt(numberedId(1), Phase::committed, "inflight.bin")}},
          engine->store().journalPath(), lock);
    });
    writeFile(retriesFile(share_.stateDirectory()),
              encodeRetries({{"a.iso", RetryRecord{arrivals["a.iso"].fingerprint, 2,
                                                   Instant{now_.sinceReference + 240},
                                                   "Copying a.iso failed."}}}));
  }

  fs::path downloads() const { return share_.downloads(); }

  // Every file of the state folder and Downloads with its contents and times.
  std::vector<std::string> everything() const {
    std::vector<std::string> lines;
    for (const fs::path& root : {share_.stateDirectory(), downloads()}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string line = entry.path().string() + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                           std::to_string(info.st_mtim.tv_nsec);
        if (S_ISREG(info.st_mode)) {
          line += " " + readFile(entry.path());
        }
        lines.push_back(line);
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  DeclaredShare share_;
  // Fixed once, before SetUp runs. The stored times are counted from it, and the first test also
  // uses it as the engine's clock, so the remaining times there do not depend on how long the test
  // takes.
  Instant now_ = Instant::now();
};

TEST_F(ItemStatesTest, EveryVisibleItemWithWhatAPassWouldDoWithIt) {
  const ChildProcess holder(ChildSetup{.openFile = downloads() / "notes" / "notes.txt"});
  const auto before = everything();
  EngineCallbacks callbacks;
  callbacks.clock = [&] { return now_; };
  const auto engine =
      openEngine(EngineOptions{share_.home(), share_.stateDirectory(), share_.mounts()}, callbacks);
  const std::vector<ItemState> states = engine->items(3600);

  const auto at = [&](double seconds) { return Instant{now_.sinceReference + seconds}; };
  struct stat fresh {};
  ASSERT_EQ(::lstat((downloads() / "fresh.txt").c_str(), &fresh), 0);
  const Instant quietAt = Instant::fromUnixSeconds(static_cast<double>(fresh.st_mtim.tv_sec) +
                                                   fresh.st_mtim.tv_nsec / 1e9 + 30);
  const std::vector<ItemState> expected = {
      {"a.iso", 3, Kind::backingOff, at(240), std::nullopt, "Copying a.iso failed."},
      {"fresh.txt", 12, Kind::changing, quietAt, std::nullopt, ""},
      {"inflight.bin", 0, Kind::inTransfer, std::nullopt, Phase::committed, ""},
      {"link", 0, Kind::symbolicLink, std::nullopt, std::nullopt, ""},
      {"movie.mkv.part", 0, Kind::unfinished, std::nullopt, std::nullopt, ""},
      {"notes", 5, Kind::inUse, std::nullopt, std::nullopt, ""},
      {"old.pdf", 3, Kind::ready, std::nullopt, std::nullopt, ""},
      {"pipe", 0, Kind::refused, std::nullopt, std::nullopt,
       "pipe is a special file and will remain local."},
      {"report.pdf", 6, Kind::waiting, at(3000), std::nullopt, ""},
  };
  ASSERT_EQ(states.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    SCOPED_TRACE(expected[n].name);
    EXPECT_EQ(states[n].name, expected[n].name);
    EXPECT_EQ(states[n].kind, expected[n].kind);
    EXPECT_EQ(states[n].size, expected[n].size);
    EXPECT_EQ(states[n].phase, expected[n].phase);
    EXPECT_EQ(states[n].reason, expected[n].reason);
    ASSERT_EQ(states[n].at.has_value(), expected[n].at.has_value());
    if (expected[n].at) {
      EXPECT_NEAR(states[n].at->sinceReference, expected[n].at->sinceReference, 1e-3);
    }
  }
  // Nothing written, nothing moved.
  EXPECT_EQ(everything(), before);
}

TEST_F(ItemStatesTest, StatusItemsPrintsEachItemAndItsStateAsTextAndJson) {
  const auto before = everything();
  std::vector<std::string> words{"--home",        share_.home().string(),
                                 "--state-dir",   share_.stateDirectory().string(),
                                 "--mount-table", share_.mountinfo().string(),
                                 "status",        "--items",
                                 "--wait",        "60"};
  const ProgramOptions options{{{"XDG_CONFIG_HOME", (share_.home() / ".config").string()}}};
  const ProgramResult text = runProgram(LARKFERRY_CTL, words, options);
  EXPECT_EQ(text.status, 0) << text.err;
  for (const std::string line :
       {"\nreport.pdf  waiting, moves in 50 min\n", "\nold.pdf  ready, moves with the next pass\n",
        "\na.iso  backing off, next try in 4 min: Copying a.iso failed.\n",
        "\nmovie.mkv.part  unfinished download, stays until it is complete\n",
        "\nlink  symbolic link, stays local\n", "\ninflight.bin  in a transfer (committed)\n",
        "\npipe  refused: pipe is a special file and will remain local.\n",
        "\nfresh.txt  changing, quiet in "}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
  }
  words.push_back("--json");
  const ProgramResult json = runProgram(LARKFERRY_CTL, words, options);
  EXPECT_EQ(json.status, 0) << json.err;
  const nlohmann::json items = nlohmann::json::parse(json.out).at("items");
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[8]["name"], "report.pdf");
  EXPECT_EQ(items[8]["state"], "waiting");
  EXPECT_EQ(items[8]["size"], 6);
  EXPECT_EQ(items[8]["text"], "waiting, moves in 50 min");
  EXPECT_NEAR(items[8]["inSeconds"].get<double>(), 3000, 5);
  EXPECT_EQ(items[0]["state"], "backingOff");
  EXPECT_EQ(items[0]["detail"], "Copying a.iso failed.");
  EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace larkferry::test
