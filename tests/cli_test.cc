// SPDX-License-Identifier: GPL-3.0-or-later
// larkferryctl as a user meets it: the real binary on a declared share (its
// mount table given with --mount-table), every command, its output and its
// exit statuses, and `watch` stopped by signals in the middle of a copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "platform/directory.h"
#include "records/quit_rule.h"
#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/failure_text.h"
#include "support/files.h"
#include "support/journal_fixture.h"
#include "support/program.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A declared share, and larkferryctl pointed at its home, state folder and
// mount table. Its stored settings live in home/.config.
class Ctl {
 public:
  // Not const, because tests change the share under the program, for example by unmounting it.
  DeclaredShare& share() { return share_; }
  fs::path downloads() const { return share_.downloads(); }
  fs::path nasFolder() const { return share_.nasFolder(); }

  // The global options go first and the command's words after them: `{"run", "--now"}` becomes six
  // words of set-up followed by `run --now`. Tests that must leave out one of these options call
  // `runProgram` themselves.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{"--home",        share_.home().string(),
                                   "--state-dir",   share_.stateDirectory().string(),
                                   "--mount-table", share_.mountinfo().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }

  // `XDG_CONFIG_HOME` is the folder `storeWaitMinutes` writes to; if the two differed, stored
  // waits would go unread. With `terminalStderr` the program shows its progress line, which it
  // otherwise leaves out.
  ProgramOptions options(bool terminalStderr = false) const {
    return ProgramOptions{{{"XDG_CONFIG_HOME", (share_.home() / ".config").string()}},
                          terminalStderr};
  }

  ProgramResult run(const std::vector<std::string>& arguments) const {
    return runProgram(LARKFERRY_CTL, command(arguments), options());
  }

  // Chooses the NAS folder through the command.
  void chooseNasFolder() const {
    const ProgramResult result = run({"set-destination", nasFolder().string()});
    // A failed assertion leaves this helper, not the test that called it, so the test goes on and
    // fails again further down.
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // A file of Downloads; its item (the top folder on the way, or the file)
  // is quiet: everything in it last modified two hours ago.
  fs::path put(const std::string& relative, const std::string& contents) const {
    const fs::path path = downloads() / relative;
    // For a plain name such as `a.txt` the parent is Downloads itself, and creating a folder that
    // exists does nothing.
    fs::create_directories(path.parent_path());
    writeFile(path, contents);
    // Must follow the write, which sets a new modification time. The first component is the item:
    // `photos/b.jpg` makes the whole of `photos` quiet, including files put there earlier.
    makeQuiet(downloads() / *fs::path(relative).begin());
    return path;
  }

  // Moves every recorded first sighting `seconds` into the past, as though
  // the passes that saw the items had run that much earlier.
  void ageArrivals(double seconds) const {
    // The file exists only once a pass has recorded its sightings, so a `run` has to come before
    // this call.
    const fs::path file = share_.stateDirectory() / "downloads-arrivals.json";
    ArrivalMap arrivals = decode<ArrivalMap>(readFile(file));
    for (auto& [name, observation] : arrivals) {
      // The reference is in seconds: `ageArrivals(1860)` makes an item just seen look as if it was
      // first seen 31 minutes ago.
      observation.since.sinceReference -= seconds;
    }
    writeFile(file, encode(arrivals));
  }

  // The minutes are text, so that a test can store values such as `inf` or `-5`. The file is
  // replaced whole, and an earlier setting does not survive.
  void storeWaitMinutes(const std::string& minutes) const {
    fs::create_directories(share_.home() / ".config" / "Larkferry");
    writeFile(share_.home() / ".config" / "Larkferry" / "Larkferry.conf",
              "[General]\nDownloadsWaitMinutes=" + minutes + "\n");
  }

  TransferJournal journal() const { return journalOnDisk(share_.stateDirectory()); }

 private:
  DeclaredShare share_;
};

// ---- set-destination and status ---------------------------------------------

TEST(CliTest, SetDestinationStoresANasFolderAndStatusShowsIt) {
  Ctl ctl;
  ctl.put("a.txt", "a");
  ctl.put("photos/b.jpg", "b");
  // The dot file must not be counted: the two local items are `a.txt` and the folder `photos`,
  // whatever the folder holds.
  writeFile(ctl.downloads() / ".hidden", "");

  const ProgramResult chosen = ctl.run({"set-destination", ctl.nasFolder().string()});
  EXPECT_EQ(chosen.status, 0);
  EXPECT_EQ(chosen.out, "NAS folder set to " + ctl.nasFolder().string() + "\n");
  EXPECT_EQ(chosen.err, "");

  const ProgramResult text = ctl.run({"status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "NAS connected\nDownloads: " + ctl.downloads().string() +
                          "\nDestination: " + ctl.nasFolder().string() +
                          " (//server/share, smbfs)\nLocal items: 2\nPending transfers: 0\n");

  const ProgramResult json = ctl.run({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  // The whole object is compared, so a key added or dropped fails the test, while the order of
  // keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(json.out),
            (nlohmann::json{{"connected", true},
                            {"message", "NAS connected"},
                            {"downloads", ctl.downloads().string()},
                            {"localItems", 2},
                            {"pending", 0},
                            {"destination", toJson(ctl.share().destination())}}));
}

TEST(CliTest, StatusWithoutAUsableNasFolder) {
  Ctl ctl;
  ctl.put("a.txt", "a");
  const ProgramResult none = ctl.run({"status"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "Choose a NAS folder\nDownloads: " + ctl.downloads().string() +
                          "\nDestination: none chosen\nLocal items: 1\nPending transfers: 0\n");
  const nlohmann::json noneJson = nlohmann::json::parse(ctl.run({"status", "--json"}).out);
  EXPECT_EQ(noneJson["connected"], false);
  EXPECT_TRUE(noneJson["destination"].is_null());

  ctl.chooseNasFolder();
  ctl.share().unmount();
  fs::rename(ctl.share().mountPoint(), ctl.share().mountPoint().string() + "-gone");
  const ProgramResult gone = ctl.run({"status", "--json"});
  EXPECT_EQ(gone.status, 0);
  const nlohmann::json goneJson = nlohmann::json::parse(gone.out);
  EXPECT_EQ(goneJson["connected"], false);
  EXPECT_EQ(goneJson["message"],
            "The NAS folder is unavailable. Local downloads will stay on this computer.");
  EXPECT_EQ(goneJson["destination"], toJson(ctl.share().destination()));
}

TEST(CliTest, SetDestinationRefusesWhatIsNotAFolderOnAShare) {
  Ctl ctl;
  fs::create_directory(ctl.share().home() / "local");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {ctl.share().home() / "local",
       "Choose a folder on a mounted network share, rather than a local disk."},
      {ctl.share().home() / "missing", "There is no folder " +
                                           (ctl.share().home() / "missing").string() +
                                           ". Check its name, and that its share is mounted."},
  };
  for (const auto& [folder, sentence] : cases) {
    const ProgramResult result = ctl.run({"set-destination", folder.string()});
    EXPECT_EQ(result.status, 1) << folder;
    EXPECT_EQ(result.err, sentence + "\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(present(ctl.share().stateDirectory() / "downloads-transfer-settings.json"));
}

TEST(CliTest, StateFolderDefaultsToTheUsersDataFolder) {
  Ctl ctl;
  const fs::path home = ctl.share().home();
  struct Case {
    std::string homeVariable;
    fs::path settings;
  };
  // With `HOME` equal to `--home`, the environment describes that user and `XDG_DATA_HOME` counts.
  // With another `HOME` the variable belongs to someone else, so the state goes under
  // `.local/share` of the given home, although `XDG_DATA_HOME` is set in both rounds.
  const std::vector<Case> cases = {
      {home.string(), home / "data" / "Larkferry" / "downloads-transfer-settings.json"},
      {"/nonexistent-user", home / ".local/share/Larkferry/downloads-transfer-settings.json"},
  };
  for (const auto& [homeVariable, settings] : cases) {
    // Called directly because `Ctl::command` would add `--state-dir` and hide the default being
    // tested.
    const ProgramResult result = runProgram(
        LARKFERRY_CTL,
        {"--home", home.string(), "--mount-table", ctl.share().mountinfo().string(),
         "set-destination", ctl.nasFolder().string()},
        ProgramOptions{{{"HOME", homeVariable}, {"XDG_DATA_HOME", (home / "data").string()}}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(present(settings)) << settings;
  }
}

// ---- run -------------------------------------------------------------------------

TEST(CliTest, RunNowPrintsEachMoveAndTheSummaryWithTheTimeOfDay) {
  Ctl ctl;
  ctl.chooseNasFolder();
  ctl.put("report.pdf", "report");
  ctl.put("photos/a.jpg", "aa");
  ctl.put("movie.mkv.part", "unfinished");

  const ProgramResult result = ctl.run({"run", "--now"});
  EXPECT_EQ(result.status, 0);
  // No terminal: a line for each item as it starts, on standard error; its
  // end is its log line.
  EXPECT_EQ(untimed(result.err), (std::vector<std::string>{
                                     "photos: verifying 0 bytes of 2 bytes (0%)",
                                     "report.pdf: verifying 0 bytes of 6 bytes (0%)",
                                 }));
  EXPECT_EQ(untimed(result.out),
            (std::vector<std::string>{
                movedLine("photos", ctl.nasFolder() / "photos"),
                movedLine("report.pdf", ctl.nasFolder() / "report.pdf"),
                "2 moved · 1 waiting · 0 need attention · 8 bytes cleared from Downloads"}));
  EXPECT_EQ(readFile(ctl.nasFolder() / "photos" / "a.jpg"), "aa");
}

TEST(CliTest, RunShowsProgressOnATerminal) {
  Ctl ctl;
  ctl.chooseNasFolder();
  ctl.put("big.bin", patternBytes(12 << 20));
  RunningProgram running(LARKFERRY_CTL, ctl.command({"run", "--now"}), ctl.options(true));
  EXPECT_EQ(running.wait(), 0);
  const std::string progress = running.standardError();
  for (const std::string line : {"\r\033[Kbig.bin: copying 0 bytes of 12.6 MB (0%)",
                                 "\r\033[Kbig.bin: copying 12.6 MB of 12.6 MB (100%)",
                                 "\r\033[Kbig.bin: verifying 12.6 MB of 12.6 MB (100%)"}) {
    EXPECT_NE(progress.find(line), std::string::npos) << line << " in " << progress;
  }
  // The staged copy and the held item are shown by the item's name.
  EXPECT_EQ(progress.find("payload"), std::string::npos) << progress;
  // The line is wiped before the summary.
  EXPECT_TRUE(progress.ends_with("\r\033[K")) << progress;
  EXPECT_EQ(untimed(running.standardOutput()).back(),
            "1 moved · 0 waiting · 0 need attention · 12.6 MB cleared from Downloads");
}

// Held to 8 MB/s, a 16 MB copy lasts long enough to show its rate and the
// time it has left.
TEST(CliTest, ProgressShowsTheRateAndTheTimeLeft) {
  Ctl ctl;
  ctl.chooseNasFolder();
  ctl.put("big.bin", patternBytes(16'000'000));
  RunningProgram running(LARKFERRY_CTL, ctl.command({"run", "--now", "--rate-limit", "8"}),
                         ctl.options(true));
  EXPECT_EQ(running.wait(), 0);
  const std::regex shown(
      R"(big\.bin: copying [0-9.]+ MB of 16\.0 MB \(\d+%\) · \d\.\d MB/s · \d s left)");
  EXPECT_TRUE(std::regex_search(running.standardError(), shown)) << running.standardError();
}

// --json: a record a line on standard output, progress first, the summary last.
TEST(CliTest, JsonGivesProgressLogAndSummaryRecords) {
  Ctl ctl;
  ctl.chooseNasFolder();
  ctl.put("again.bin", patternBytes(6'000'000, 3));
  const ProgramResult json = ctl.run({"run", "--now", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  std::vector<nlohmann::json> records;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    records.push_back(nlohmann::json::parse(line));
  }
  ASSERT_GE(records.size(), 4u) << json.out;
  const nlohmann::json first = records.front();
  EXPECT_EQ(first.at("event"), "progress");
  EXPECT_EQ(first.at("item"), "again.bin");
  EXPECT_EQ(first.at("done"), 0);
  EXPECT_EQ(first.at("total"), 6'000'000);
  EXPECT_TRUE(first.contains("bytesPerSecond") && first.contains("secondsLeft")) << first;
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const nlohmann::json& record) {
    return record.at("event") == "progress" && record.at("stage") == "copying" &&
           record.at("done") == 6'000'000;
  })) << json.out;
  const nlohmann::json& moved = records[records.size() - 2];
  EXPECT_EQ(moved.at("event"), "log");
  EXPECT_EQ(moved.at("message"), movedLine("again.bin", ctl.nasFolder() / "again.bin"));
  const nlohmann::json& summary = records.back();
  EXPECT_EQ(summary.at("event"), "summary");
  EXPECT_EQ(summary.at("moved"), 1);
  EXPECT_EQ(summary.at("failed"), 0);
  EXPECT_EQ(summary.at("freedBytes"), 6'000'000);
}

TEST(CliTest, QuietShowsOnlyWhatHappened) {
  Ctl ctl;
  ctl.chooseNasFolder();
  ctl.put("big.bin", patternBytes(12 << 20));
  RunningProgram running(LARKFERRY_CTL, ctl.command({"run", "--now", "--quiet"}),
                         ctl.options(true));
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(running.standardError(), "");
  EXPECT_EQ(untimed(running.standardOutput()),
            (std::vector<std::string>{
                movedLine("big.bin", ctl.nasFolder() / "big.bin"),
                "1 moved · 0 waiting · 0 need attention · 12.6 MB cleared from Downloads"}));
}

// One row of the table below. `options` are the words added after `run`, and `moves` says whether
// that run may take the item.
struct WaitCase {
  std::string name;
  std::vector<std::string> options;
  std::string storedMinutes;  // empty: no stored setting
  double observedAgo;         // seconds since the first pass saw the item
  bool moves;
};

// gtest finds this overload by argument-dependent lookup and prints the case's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const WaitCase& value, std::ostream* out) {
  *out << value.name;
}

class RunWaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(RunWaitTest, AutomaticRunUsesTheGivenOrStoredWait) {
  const WaitCase& wait = GetParam();
  Ctl ctl;
  ctl.chooseNasFolder();
  ctl.put("report.pdf", "report");
  // The file was last modified two hours ago and still stays for now, because the wait counts from
  // the first sighting, which this run records. Without it there would be no arrivals file to age.
  ASSERT_EQ(ctl.run({"run", "--wait", "60"}).status, 0);  // the first sighting
  ctl.ageArrivals(wait.observedAgo);
  // Stored after the first run, so the setting can affect only the run under test.
  if (!wait.storedMinutes.empty()) {
    ctl.storeWaitMinutes(wait.storedMinutes);
  }
  std::vector<std::string> arguments{"run"};
  arguments.insert(arguments.end(), wait.options.begin(), wait.options.end());

  const ProgramResult result = ctl.run(arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(untimed(result.out).back(),
            wait.moves ? "1 moved · 0 waiting · 0 need attention · 6 bytes cleared from Downloads"
                       : "0 moved · 1 waiting · 0 need attention · 0 bytes cleared from Downloads");
  // The summary alone could be wrong, so the file itself is checked: gone if moved, still in
  // Downloads if not.
  EXPECT_EQ(present(ctl.downloads() / "report.pdf"), !wait.moves);
}

// The ages sit close to each limit. An hour is 3600 s, so 3540 stays and 3601 moves. 1860 s is 31
// minutes, past a wait of 30 but short of 45. 0.75 minutes is 45 s, between 40 and 50. 20000
// minutes would be 1,200,000 s, but the wait is capped at a week, 604,800 s, so 604801 moves. Zero
// and negative waits still leave a floor of thirty seconds, which `--now` alone passes over.
INSTANTIATE_TEST_SUITE_P(
    Cli, RunWaitTest,
    testing::Values(WaitCase{"DefaultIsAnHour", {}, "", 3540, false},
                    WaitCase{"DefaultIsAnHourAndNoMore", {}, "", 3601, true},
                    WaitCase{"StoredSettingReplacesTheDefault", {}, "30", 1860, true},
                    WaitCase{"StoredSettingIsHonoured", {}, "45", 1860, false},
                    WaitCase{"StoredNegativeCountsAsZero", {}, "-5", 31, true},
                    WaitCase{"StoredInfinityCountsAsAnHour", {}, "inf", 3601, true},
                    WaitCase{"StoredAboveAWeekCountsAsAWeek", {}, "20000", 604801, true},
                    WaitCase{"OptionBeatsTheStoredSetting", {"--wait", "45"}, "30", 1860, false},
                    WaitCase{"OptionInMinutes", {"--wait", "30"}, "", 1860, true},
                    WaitCase{"FractionOfAMinute", {"--wait", "0.75"}, "", 40, false},
                    WaitCase{"FractionOfAMinuteAndNoMore", {"--wait", "0.75"}, "", 50, true},
                    WaitCase{"ZeroStillWaitsThirtySeconds", {"--wait", "0"}, "", 0, false},
                    WaitCase{"ZeroMovesAfterThirtySeconds", {"--wait", "0"}, "", 31, true},
                    WaitCase{"NowSkipsTheWait", {"--now"}, "", 0, true}),
    [](const testing::TestParamInfo<WaitCase>& param) { return param.param.name; });

TEST(CliTest, StoredWaitComesFromTheConfigFolderOfTheUserWhoseHomeItIs) {
  // The pairs are `ownHome` and `moves`. The item is 31 minutes old: the 30 stored in the home's
  // own `.config` lets it go, the 45 stored in `elsewhere` holds it.
  const std::vector<std::pair<bool, bool>> cases = {{false, true}, {true, false}};
  for (const auto& [ownHome, moves] : cases) {
    SCOPED_TRACE(ownHome ? "HOME is the home" : "HOME is another user's");
    // Built anew in each round, because the round that moves the item would leave nothing for the
    // next.
    Ctl ctl;
    ctl.chooseNasFolder();
    ctl.put("report.pdf", "report");
    // The first sighting, under the default wait of an hour, as no setting is stored yet.
    ASSERT_EQ(ctl.run({"run"}).status, 0);
    ctl.ageArrivals(1860);
    ctl.storeWaitMinutes("30");
    const fs::path elsewhere = ctl.share().home() / "elsewhere";
    fs::create_directories(elsewhere / "Larkferry");
    writeFile(elsewhere / "Larkferry" / "Larkferry.conf", "[General]\nDownloadsWaitMinutes=45\n");
    // `XDG_CONFIG_HOME` is honoured only when `HOME` is the home being served. For another user's
    // `HOME` the program falls back to `.config` in the given home and finds the 30.
    ProgramOptions options{{{"XDG_CONFIG_HOME", elsewhere.string()},
                            {"HOME", ownHome ? ctl.share().home().string() : "/nonexistent"}}};

    const ProgramResult result = runProgram(LARKFERRY_CTL, ctl.command({"run"}), options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(present(ctl.downloads() / "report.pdf"), !moves);
  }
}

TEST(CliTest, ItemThatNeedsAttentionGivesExitStatusThree) {
  Ctl ctl;
  ctl.chooseNasFolder();
  const fs::path held = ctl.put("held.iso", "in use");
  ctl.put("free.txt", "free");
  // A separate process keeps the file open for as long as `reader` runs, which is what makes the
  // item count as in use.
  ChildProcess reader(ChildSetup{.openFile = held});

  const ProgramResult result = ctl.run({"run", "--now"});
  // Status 3 does not mean that the pass broke off: `free.txt` is moved in the same run, and its 4
  // bytes are the ones cleared.
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(untimed(result.out),
            (std::vector<std::string>{
                movedLine("free.txt", ctl.nasFolder() / "free.txt"),
                "Waiting: held.iso is in use; waiting.",
                "1 moved · 0 waiting · 1 need attention · 4 bytes cleared from Downloads"}));
  EXPECT_TRUE(present(held));

  // Once the file is closed the same command takes it and returns 0, so the refusal leaves nothing
  // behind that blocks a later run.
  reader.stop();
  EXPECT_EQ(ctl.run({"run", "--now"}).status, 0);
  EXPECT_EQ(readFile(ctl.nasFolder() / "held.iso"), "in use");
}

TEST(CliTest, EngineRefusalGivesExitStatusOneAndItsSentence) {
  Ctl ctl;
  ctl.put("a.txt", "a");
  const ProgramResult unchosen = ctl.run({"run", "--now"});
  EXPECT_EQ(unchosen.status, 1);
  EXPECT_EQ(unchosen.err,
            "Choose your NAS downloads folder with larkferryctl set-destination PATH. Local "
            "downloads remain on this computer until then.\n");

  ctl.chooseNasFolder();
  const int lock = ::open((ctl.share().stateDirectory() / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const ProgramResult locked = ctl.run({"run", "--now"});
  ::close(lock);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "Another folder operation is running. Downloads will be retried later.\n");
  EXPECT_TRUE(present(ctl.downloads() / "a.txt"));
}

TEST(CliTest, NamesThatAreNotUTF8StayAndEveryOutputIsText) {
  Ctl ctl;
  ctl.chooseNasFolder();
  ctl.put("bad\xff name.txt", "bad");
  // One badly named file inside `photos` keeps the whole folder local, so the folder counts as a
  // single waiting item.
  ctl.put("photos/caf\xe9.jpg", "latin-1");
  ctl.put("good.txt", "good");
  // The target is relative and `good.txt` is about to be moved, so the link dangles afterwards. It
  // is still counted as a local item.
  fs::create_symlink("good.txt", ctl.downloads() / "link\xfe");

  const ProgramResult result = ctl.run({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Each byte that is not UTF-8 appears as U+FFFD, so the lines stay valid text. The three waiting
  // are the badly named file, `photos` and the link; the 4 bytes are `good`.
  EXPECT_EQ(untimed(result.out),
            (std::vector<std::string>{
                "bad\uFFFD name.txt has a name that is not valid UTF-8 and will remain local.",
                "caf\uFFFD.jpg has a name that is not valid UTF-8 and will remain local.",
                movedLine("good.txt", ctl.nasFolder() / "good.txt"),
                "Leaving symbolic link link\uFFFD local.",
                "1 moved · 3 waiting · 0 need attention · 4 bytes cleared from Downloads"}));
  // The files keep their original bytes on disk; the replacement is made for display only.
  EXPECT_TRUE(present(ctl.downloads() / "bad\xff name.txt"));
  EXPECT_TRUE(present(ctl.downloads() / "photos" / "caf\xe9.jpg"));
  for (const std::vector<std::string>& command : {std::vector<std::string>{"status", "--json"},
                                                  std::vector<std::string>{"journal", "--json"}}) {
    const ProgramResult json = ctl.run(command);
    EXPECT_EQ(json.status, 0) << json.err;
    // `accept` returns false where `parse` would throw, and it also rejects strings that are not
    // valid UTF-8, so a raw byte let through to the output fails here.
    EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
  }
  EXPECT_EQ(nlohmann::json::parse(ctl.run({"status", "--json"}).out)["localItems"], 3);

  // A NAS folder whose path is not text cannot be recorded.
  const fs::path badFolder = ctl.share().mountPoint() / "Tr\xff";
  fs::create_directory(badFolder);
  const ProgramResult refused = ctl.run({"set-destination", badFolder.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "The NAS folder " + ctl.share().mountPoint().string() +
                             "/Tr\uFFFD cannot be recorded because its path is not valid UTF-8. "
                             "Choose another folder.\n");
  // The refused folder does not replace the earlier choice.
  EXPECT_EQ(nlohmann::json::parse(ctl.run({"status", "--json"}).out)["destination"]["path"],
            ctl.nasFolder().string());
}

// A download may be named to look like a line of the log. Every listing
// shows the name with its line breaks and controls made visible, on its own
// line; the journal and the NAS keep the name as it is.
TEST(CliTest, NamesThatBreakLinesStayOnTheirOwnLine) {
  Ctl ctl;
  ctl.chooseNasFolder();
  // (Dots in the forged time: the declared share is an SMB one, which refuses
  // a colon in a name.)
  const std::string forged = "a.txt\n12.00.00  Moved everything.";
  const std::string separated = "b\u2028c\x1b[2J.txt";
  const std::string unfinished = "c\rforged.part";
  ctl.put(forged, "a");
  ctl.put(separated, "b");
  ctl.put(unfinished, "c");
  const std::string nas = ctl.nasFolder().string();

  const ProgramResult items = ctl.run({"status", "--items"});
  EXPECT_EQ(items.status, 0) << items.err;
  EXPECT_NE(items.out.find("\nc\\rforged.part  unfinished download"), std::string::npos)
      << items.out;

  const ProgramResult result = ctl.run({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(untimed(result.out),
            (std::vector<std::string>{
                movedLine("a.txt\\n12.00.00  Moved everything.",
                          nas + "/a.txt\\n12.00.00  Moved everything."),
                movedLine("b\\u2028c\\x1b[2J.txt", nas + "/b\\u2028c\\x1b[2J.txt"),
                "2 moved · 1 waiting · 0 need attention · 2 bytes cleared from Downloads"}));
  EXPECT_EQ(readFile(ctl.nasFolder() / forged), "a");
  EXPECT_EQ(readFile(ctl.nasFolder() / separated), "b");

  const TransferJournal journal = ctl.journal();
  ASSERT_EQ(journal.receipts.size(), 2u);
  EXPECT_EQ(journal.receipts[0].name, forged);
  EXPECT_EQ(journal.receipts[1].name, separated);
  const ProgramResult listing = ctl.run({"journal"});
  EXPECT_EQ(listing.out, "complete  a.txt\\n12.00.00  Moved everything.  (" + nas + ", " +
                             journal.receipts[0].id + ")\ncomplete  b\\u2028c\\x1b[2J.txt  (" +
                             nas + ", " + journal.receipts[1].id + ")\n");
}

// ---- journal ------------------------------------------------------------------------

TEST(CliTest, JournalListsTransfersWithTheirPhases) {
  Ctl ctl;
  ctl.chooseNasFolder();
  const ProgramResult empty = ctl.run({"journal"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No transfers recorded.\n");

  writeFile(ctl.nasFolder() / "report.pdf", "someone else's report");
  ctl.put("report.pdf", "my report");
  ASSERT_EQ(ctl.run({"run", "--now"}).status, 0);
  const TransferJournal journal = ctl.journal();
  ASSERT_EQ(journal.receipts.size(), 1u);
  const TransferReceipt& receipt = journal.receipts.front();

  const ProgramResult text = ctl.run({"journal"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "complete  report.pdf → report (2).pdf  (" + ctl.nasFolder().string() + ", " +
                          receipt.id + ")\n");

  const ProgramResult json = ctl.run({"journal", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(decode<TransferJournal>(json.out), journal);
  EXPECT_EQ(receipt.targetName, "report (2).pdf");
  EXPECT_EQ(receipt.phase, Phase::complete);
}

// ---- Usage and help -------------------------------------------------------------------

TEST(CliTest, UsageErrorsGiveExitStatusTwo) {
  Ctl ctl;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "No command given."},
      {{"frobnicate"}, "Unknown command frobnicate."},
      {{"--bogus", "status"}, "Unknown option --bogus."},
      {{"status", "--bogus"}, "Unknown option --bogus."},
      {{"status", "--now"}, "Unknown option --now."},
      {{"journal", "--wait", "5"}, "Unknown option --wait."},
      {{"run", "--items"}, "Unknown option --items."},
      {{"run", "--quiet", "--json"}, "--quiet and --json do not go together."},
      {{"run", "--rate-limit", "fast"},
       "--rate-limit takes a number of zero or more, not \"fast\"."},
      {{"watch", "--rate-limit", "-2"}, "--rate-limit takes a number of zero or more, not \"-2\"."},
      {{"status", "extra"}, "Unexpected argument extra."},
      {{"run", "--wait"}, "--wait needs a value."},
      {{"run", "--wait", "soon"}, "--wait takes a number of zero or more, not \"soon\"."},
      {{"run", "--wait", "-1"}, "--wait takes a number of zero or more, not \"-1\"."},
      {{"watch", "--interval", "0.5"}, "--interval takes at least 1 second."},
      {{"watch", "--wait", "later"}, "--wait takes a number of zero or more, not \"later\"."},
      {{"set-destination"}, "set-destination takes one PATH."},
      {{"set-destination", "a", "b"}, "set-destination takes one PATH."},
  };
  for (const auto& [arguments, message] : cases) {
    const ProgramResult result = ctl.run(arguments);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(arguments);
    EXPECT_EQ(result.err, "larkferryctl: " + message + "\nTry 'larkferryctl --help'.\n");
    EXPECT_EQ(result.out, "");
  }
  const ProgramResult noValue = runProgram(LARKFERRY_CTL, {"--home"});
  EXPECT_EQ(noValue.status, 2);
  EXPECT_EQ(noValue.err, "larkferryctl: --home needs a value.\nTry 'larkferryctl --help'.\n");
  // Nothing was read or written for a usage error.
  EXPECT_FALSE(present(ctl.share().stateDirectory()));
}

TEST(CliTest, HelpOnEveryCommand) {
  Ctl ctl;
  for (const std::string command : {"status", "run", "set-destination", "journal", "watch"}) {
    // The second form puts `--json` first, which `run` on its own refuses as unknown. With
    // `--help` present the help is shown and the status is 0.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{command, "--help"},
          std::vector<std::string>{command, "--json", "--help"}}) {
      const ProgramResult result = ctl.run(arguments);
      EXPECT_EQ(result.status, 0) << command;
      EXPECT_TRUE(result.out.starts_with("Usage: larkferryctl " + command)) << result.out;
      EXPECT_EQ(result.err, "");
    }
  }
  // Without a command the general usage is printed, and it needs no home or state folder.
  for (const std::string option : {"--help", "-h"}) {
    const ProgramResult result = runProgram(LARKFERRY_CTL, {option});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("Usage: larkferryctl [--home DIR]")) << result.out;
    EXPECT_NE(result.out.find("Exit status: 0 success, 1 failure"), std::string::npos);
  }
  // Asking for help must leave the disk alone, as a usage error does.
  EXPECT_FALSE(present(ctl.share().stateDirectory()));
}

// ---- watch and its signals ---------------------------------------------------------------

// A large download that takes a while to copy and verify, beside a small one
// sorted after it, both seen by a pass an hour ago, so that the first
// automatic pass of `watch` moves them.
class WatchTest : public testing::Test {
 protected:
  // 67,108,864 bytes, shown as 67.1 MB. The size buys time: a signal has to arrive while the copy
  // or its verification is still running.
  static constexpr std::size_t kBigSize = 64 << 20;

  void SetUp() override {
    ctl_.chooseNasFolder();
    // One block written 64 times avoids holding the whole file in memory. The size is a multiple
    // of the block, so the loop ends exactly on it.
    const std::string block = patternBytes(1 << 20, 7);
    {
      // The inner scope closes the stream, and with it flushes the last bytes, before `makeQuiet`;
      // a later flush would give the file a new modification time.
      std::ofstream big(ctl_.downloads() / "a-big.bin", std::ios::binary);
      for (std::size_t written = 0; written < kBigSize; written += block.size()) {
        big << block;
      }
    }
    makeQuiet(ctl_.downloads() / "a-big.bin");
    ctl_.put("b-small.txt", "small");
    // Records the first sighting of both files. Zero minutes still means thirty seconds, so this
    // run moves neither.
    ASSERT_EQ(ctl_.run({"run", "--wait", "0"}).status, 0);
    // An hour is well past the thirty seconds, so the first pass of `watch` takes both without a
    // pause.
    ctl_.ageArrivals(3600);
  }

  // Standard error is a terminal here, since `awaitProgress` reads the progress line, which is not
  // shown otherwise.
  std::unique_ptr<RunningProgram> watch() {
    return std::make_unique<RunningProgram>(
        LARKFERRY_CTL, ctl_.command({"watch", "--wait", "0", "--interval", "1"}),
        ctl_.options(true));
  }

  // Waits for `text` in the progress the program shows on its terminal.
  static void awaitProgress(RunningProgram& program, const std::string& text) {
    // Gives up after 60 s and prints what did arrive. The assertion leaves only this helper, so
    // the calling test continues after a failure.
    ASSERT_TRUE(program.waitForOutput(
        [&](const std::string&, const std::string& err) {
          return err.find(text) != std::string::npos;
        },
        60s))
        << "no progress \"" << text << "\" in: " << program.standardError();
  }

  bool bigFileArrived() const {
    const fs::path published = ctl_.nasFolder() / "a-big.bin";
    // The type is tested first, because `file_size` throws for a path that does not exist.
    return fs::is_regular_file(published) && fs::file_size(published) == kBigSize;
  }

  Ctl ctl_;
};

// The first signal stops the item in hand: it stays in Downloads, nothing of
// it stays on the NAS, and the item after it waits.
TEST_F(WatchTest, FirstSignalStopsTheItemInHandWhichStaysLocal) {
  auto watching = watch();
  awaitProgress(*watching, "a-big.bin: copying ");
  watching->signal(SIGTERM);

  EXPECT_EQ(watching->wait(), 0);
  const std::vector<std::string> lines = untimed(watching->standardOutput());
  // The application's quit rule and its words (records/quit_rule.h).
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                kQuitLaterLine, "Stopped moving a-big.bin. It stays in Downloads.", "Stopped."}));
  EXPECT_FALSE(present(ctl_.nasFolder() / "a-big.bin"));
  EXPECT_EQ(listDirectory(ctl_.nasFolder()), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(ctl_.downloads() / "a-big.bin"), kBigSize);
  EXPECT_TRUE(present(ctl_.downloads() / "b-small.txt"));
  for (const auto& receipt : ctl_.journal().receipts) {
    EXPECT_EQ(receipt.phase, Phase::abandoned);
  }
}

// Ctrl-C in `run` stops the same way, with the pass's summary.
TEST_F(WatchTest, ASignalStopsRunTheSameWay) {
  RunningProgram running(LARKFERRY_CTL, ctl_.command({"run", "--now"}), ctl_.options(true));
  awaitProgress(running, "a-big.bin: copying ");
  running.signal(SIGINT);
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(
      untimed(running.standardOutput()),
      (std::vector<std::string>{kQuitLaterLine, "Stopped moving a-big.bin. It stays in Downloads.",
                                "0 moved · 2 waiting · 0 need attention · 0 bytes cleared "
                                "from Downloads"}));
  EXPECT_EQ(listDirectory(ctl_.nasFolder()), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(ctl_.downloads() / "a-big.bin"), kBigSize);
}

TEST_F(WatchTest, SecondSignalStopsAtOnceAndTheNextRunRecovers) {
  auto watching = watch();
  // The staged copy is being verified: the copy is journaled and unfinished.
  awaitProgress(*watching,
                "a-big.bin: copying 67.1 MB of 67.1 MB (100%)\r\033[Ka-big.bin: verifying");
  // A different signal, so the kernel cannot merge it with the first one;
  // sent at once, before the first can have stopped the item in hand.
  watching->signal(SIGTERM);
  watching->signal(SIGINT);

  EXPECT_EQ(watching->wait(), kQuitAtOnceStatus);
  EXPECT_EQ(watching->standardOutput().find("Stopped."), std::string::npos);
  EXPECT_NE(watching->standardError().find(kQuitAtOnceLine), std::string::npos);
  EXPECT_TRUE(present(ctl_.downloads() / "a-big.bin"));
  EXPECT_FALSE(present(ctl_.nasFolder() / "a-big.bin"));
  const TransferJournal interrupted = ctl_.journal();
  ASSERT_EQ(interrupted.receipts.size(), 1u);
  EXPECT_EQ(interrupted.receipts.front().phase, Phase::copying);

  const ProgramResult next = ctl_.run({"run", "--now"});
  EXPECT_EQ(next.status, 0) << next.err;
  // The copy is continued after what the share holds of it: said in a line
  // whose size depends on how far it got.
  std::vector<std::string> lines = untimed(next.out);
  std::erase_if(lines, [](const std::string& line) {
    return line.starts_with("Continuing the copy of a-big.bin after the ") &&
           line.ends_with(" already on the NAS.");
  });
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Interrupted copy of a-big.bin retained on the NAS. The local item can be retried.",
                movedLine("a-big.bin", ctl_.nasFolder() / "a-big.bin"),
                movedLine("b-small.txt", ctl_.nasFolder() / "b-small.txt"),
                "2 moved · 0 waiting · 0 need attention · 67.1 MB cleared from Downloads"}));
  EXPECT_TRUE(bigFileArrived());
  EXPECT_FALSE(present(ctl_.downloads() / "a-big.bin"));
}

}  // namespace
}  // namespace larkferry::test
