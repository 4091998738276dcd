// SPDX-License-Identifier: GPL-3.0-or-later
// The whole engine through larkferryctl against the real loopback shares
// (SMB through GVFS, and sshfs), with the system's own mount table: what a
// user's moves look like on each, checked in the server's own folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "support/call_supervisor.h"
#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/program.h"
#include "support/share_home.h"
#include "support/shares.h"
#include "support/temp_dir.h"
#include "support/traced_run.h"
#include "support/tree_image.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// The unmounted-share test compares this text with a whole output line, so a change of wording in
// the program has to be made here too.
constexpr const char* kUnavailableLine =
    "NAS unavailable. Local downloads are retained and will be retried.";

// Builds the closing line of a pass. `freed` arrives already formatted because it is text to
// compare, not a number to convert: (2, 0, 0, "5.5 MB") gives "2 moved · 0 waiting · 0 need
// attention · 5.5 MB cleared from Downloads".
std::string summaryLine(int moved, int waiting, int failed, const std::string& freed) {
  return std::to_string(moved) + " moved · " + std::to_string(waiting) + " waiting · " +
         std::to_string(failed) + " need attention · " + freed + " cleared from Downloads";
}

// Modification times in whole seconds (what the shares keep) of every entry
// at and below `root`, by relative path.
std::map<std::string, std::int64_t> modificationTimes(const fs::path& root) {
  // lstat reads a link's own time, not its target's, and also works on a dangling link. A failure
  // throws, so a missing entry cannot pass as a time of zero.
  const auto seconds = [](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
  };
  // The root goes under the empty key, so a plain file gives a map of one entry and the maps of a
  // local item and its server copy compare directly, whatever their own names are.
  std::map<std::string, std::int64_t> times{{"", seconds(root)}};
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      times[fs::relative(entry.path(), root).string()] = seconds(entry.path());
    }
  }
  return times;
}

class ShareEndToEndTest : public ShareHomeTest {
 protected:
  ShareEndToEndTest() : ShareHomeTest("end-to-end-") {}

  bool onSmb() const { return GetParam() == Share::kSmb; }

  // The log names a published entry where people know it: on the GVFS share
  // by the share's URL, on the sshfs mount by its path.
  std::string movedLine(const std::string& name, const std::string& published) const {
    const fs::path path = nasFolder_ / published;
    const std::string place =
        onSmb() ? *smbShareUrl() + "/" + path.lexically_relative(*smbShareFolder()).string()
                : path.string();
    return "Moved " + name + " → " + place + ". NAS copy verified; local copy removed.";
  }

  // larkferryctl (as ShareHomeTest::ctl runs it) held at the call `at` aims
  // at while its `meanwhile` runs. `at` names paths of the NAS folder as
  // "<nas>/...", with receipt ids as "<id>".
  ProgramResult ctlHeldAt(const AimedFault& at, const std::vector<std::string>& arguments) const {
    const std::string nas = nasFolder_.string();
    CallSupervisor supervisor({at}, [nas](const std::string& path) {
      return normalizedPath(path.starts_with(nas) ? "<nas>" + path.substr(nas.size()) : path, nas);
    });
    std::vector<std::string> words = supervisor.launcher();
    words.insert(words.end(), {LARKFERRY_CTL, "--home", home_.string(), "--state-dir",
                               stateDirectory().string()});
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::string launcher = words.front();
    words.erase(words.begin());
    const ProgramResult result = runProgram(
        launcher, words, ProgramOptions{{{"XDG_CONFIG_HOME", (home_ / ".config").string()}}});
    supervisor.finish();
    return result;
  }

  // Moves the stored start of each item's wait into the past, so a test can pass a minute without
  // sleeping. A pass must already have written the arrivals file, and repeated calls add up.
  void ageArrivals(double seconds) const {
    const fs::path file = stateDirectory() / "downloads-arrivals.json";
    ArrivalMap arrivals = decode<ArrivalMap>(readFile(file));
    for (auto& [name, observation] : arrivals) {
      observation.since.sinceReference -= seconds;
    }
    writeFile(file, encode(arrivals));
  }
};

TEST_P(ShareEndToEndTest, MovesAFileAndAFolderTreeWithTheirBytesAndTimes) {
  const std::string report = patternBytes(300'000, 1);
  // 5 MiB plus 17 bytes is 5,242,897. With the 300,000 bytes of the report and the single byte of
  // a.jpg, that makes 5,542,898 bytes, which the summary shows in decimal units as 5.5 MB.
  const std::string raw = patternBytes((5 << 20) + 17, 2);
  put("report.pdf", report);
  put("photos/a.jpg", "a");
  put("photos/raw/b.raw", raw);
  fs::create_directory(downloads() / "photos" / "empty");
  makeQuiet(downloads() / "photos", 3600);
  // Recorded before the run because a successful move removes the local originals.
  const auto reportTimes = modificationTimes(downloads() / "report.pdf");
  const auto photoTimes = modificationTimes(downloads() / "photos");

  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(untimed(result.out), (std::vector<std::string>{movedLine("photos", "photos"),
                                                           movedLine("report.pdf", "report.pdf"),
                                                           summaryLine(2, 0, 0, "5.5 MB")}));
  EXPECT_EQ(readFile(serverFolder_ / "report.pdf"), report);
  EXPECT_EQ(readFile(serverFolder_ / "photos" / "a.jpg"), "a");
  EXPECT_EQ(readFile(serverFolder_ / "photos" / "raw" / "b.raw"), raw);
  EXPECT_TRUE(fs::is_directory(serverFolder_ / "photos" / "empty"));
  // Nothing staged is left behind, whichever way the copies were published.
  EXPECT_EQ(serverNames(true), (std::vector<std::string>{"photos", "report.pdf"}));
  // The share keeps the local times even though it stamps files as they close.
  EXPECT_EQ(modificationTimes(serverFolder_ / "report.pdf"), reportTimes);
  // Comparing whole maps checks more than times: an entry missing from the copied tree, or an
  // extra one, also makes them differ.
  EXPECT_EQ(modificationTimes(serverFolder_ / "photos"), photoTimes);
  EXPECT_FALSE(present(downloads() / "report.pdf"));
  EXPECT_FALSE(present(downloads() / "photos"));
}

TEST_P(ShareEndToEndTest, TakenNameGetsTheNextNumberAndTheExistingFileStaysAsItWas) {
  // Both the plain name and number 2 are taken, so the search for a name has to go on past the
  // first numbered candidate. The number goes before the extension.
  writeFile(nasFolder_ / "report.pdf", "someone else's report");
  writeFile(nasFolder_ / "report (2).pdf", "an older copy");
  put("report.pdf", "my report");

  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(untimed(result.out).front(), movedLine("report.pdf", "report (3).pdf"));
  EXPECT_EQ(readFile(serverFolder_ / "report.pdf"), "someone else's report");
  EXPECT_EQ(readFile(serverFolder_ / "report (2).pdf"), "an older copy");
  EXPECT_EQ(readFile(serverFolder_ / "report (3).pdf"), "my report");
  EXPECT_FALSE(present(downloads() / "report.pdf"));
}

TEST_P(ShareEndToEndTest, IdenticalCopyAlreadyOnTheShareIsReused) {
  const std::string bytes = patternBytes(200'000, 3);
  writeFile(nasFolder_ / "report.pdf", bytes);
  struct stat before {};
  ASSERT_EQ(::stat((serverFolder_ / "report.pdf").c_str(), &before), 0);
  put("report.pdf", bytes);

  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The reused copy still counts as a move: the local file is removed and its 200,000 bytes are
  // reported as cleared.
  EXPECT_EQ(untimed(result.out), (std::vector<std::string>{movedLine("report.pdf", "report.pdf"),
                                                           summaryLine(1, 0, 0, "200 KB")}));
  struct stat after {};
  ASSERT_EQ(::stat((serverFolder_ / "report.pdf").c_str(), &after), 0);
  // The same inode shows that the file was not replaced by a new one holding equal bytes, which a
  // comparison of contents could not tell.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(serverNames(), std::vector<std::string>{"report.pdf"});
  EXPECT_FALSE(present(downloads() / "report.pdf"));
}

TEST_P(ShareEndToEndTest, UnfinishedAndOpenFilesStayLocal) {
  put("movie.mkv.part", "half a movie");
  const fs::path held = put("held.iso", "in use");
  // Another process keeps the file open during the first pass. It must be stopped before the
  // second pass, which expects held.iso to move.
  ChildProcess reader(ChildSetup{.openFile = held});

  const ProgramResult result = ctl({"run", "--now"});
  // Status 3 goes with the item that needs attention, held.iso. An item that merely waits does not
  // cause it: the later pass returns 0 with movie.mkv.part still in place.
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(untimed(result.out), (std::vector<std::string>{"Waiting: held.iso is in use; waiting.",
                                                           summaryLine(0, 1, 1, "0 bytes")}));
  EXPECT_TRUE(present(held));
  EXPECT_TRUE(present(downloads() / "movie.mkv.part"));
  // Hidden entries count here too, so this also shows that nothing staged was left on the server.
  EXPECT_TRUE(fs::is_empty(serverFolder_));

  reader.stop();
  const ProgramResult later = ctl({"run", "--now"});
  EXPECT_EQ(later.status, 0) << later.out;
  EXPECT_EQ(serverNames(), std::vector<std::string>{"held.iso"});
  EXPECT_TRUE(present(downloads() / "movie.mkv.part"));
}

TEST_P(ShareEndToEndTest, UnmountedShareLeavesEverythingWaitingUntilMountedAgain) {
  put("a.txt", "a");
  put("photos/b.jpg", "bb");
  put("c.txt", "ccc");
  const ProgramResult seen = ctl({"run", "--wait", "60"});
  EXPECT_EQ(untimed(seen.out).back(), summaryLine(0, 3, 0, "0 bytes"));

  UnmountedShare remount(GetParam());
  const ProgramResult unmounted = ctl({"run", "--now"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(untimed(unmounted.out),
            (std::vector<std::string>{kUnavailableLine, summaryLine(0, 3, 0, "0 bytes")}));
  const ProgramResult status = ctl({"status", "--json"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(nlohmann::json::parse(status.out)["connected"], false);
  EXPECT_TRUE(present(downloads() / "a.txt"));

  remount.mount();
  const ProgramResult mounted = ctl({"run", "--now"});
  EXPECT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(untimed(mounted.out).back(), summaryLine(3, 0, 0, "6 bytes"));
  EXPECT_EQ(serverNames(), (std::vector<std::string>{"a.txt", "c.txt", "photos"}));
  EXPECT_EQ(readFile(serverFolder_ / "photos" / "b.jpg"), "bb");
}

TEST_P(ShareEndToEndTest, AutomaticPassesHonourAWaitOfOneMinute) {
  put("report.pdf", "report");
  const std::string waiting = summaryLine(0, 1, 0, "0 bytes");
  EXPECT_EQ(untimed(ctl({"run", "--wait", "1"}).out).back(), waiting);
  // 50 seconds is short of the minute and leaves about ten seconds for the time the commands
  // themselves take. A larger step could let a slow machine move the file too early.
  ageArrivals(50);
  EXPECT_EQ(untimed(ctl({"run", "--wait", "1"}).out).back(), waiting);
  // 50 + 11 = 61 seconds, just past the minute. This works only if the pass in between kept the
  // recorded start instead of beginning the wait again.
  ageArrivals(11);
  EXPECT_EQ(untimed(ctl({"run", "--wait", "1"}).out).back(), summaryLine(1, 0, 0, "6 bytes"));
  EXPECT_EQ(readFile(serverFolder_ / "report.pdf"), "report");
}

// GVFS's SMB backend cannot create links, and sshfs cannot read back a link
// that is absolute or climbs with "..": an item holding such a link fails
// cleanly and stays. Copying a link never changes what it points at, on the
// share or anywhere else on the server (sshfs applies a link's owner and
// times to its target).
TEST_P(ShareEndToEndTest, FoldersHoldingSymbolicLinksMoveOnlyWhereTheShareCanHoldThem) {
  const fs::path witness = serverFolder_ / "witness.txt";
  writeFile(witness, "witness");
  makeQuiet(witness, 86400);
  struct stat witnessBefore {};
  ASSERT_EQ(::stat(witness.c_str(), &witnessBefore), 0);

  put("site/index.html", "<html>");
  fs::create_symlink("index.html", downloads() / "site" / "web.html");
  fs::create_symlink("nowhere", downloads() / "site" / "dangling");
  makeQuiet(downloads() / "site", 3600);
  const timespec twoHoursAgo{std::time(nullptr) - 7200, 0};
  setTimes(downloads() / "site" / "web.html", twoHoursAgo, twoHoursAgo);
  const auto siteTimes = modificationTimes(downloads() / "site");
  put("escape/readme.txt", "readme");
  fs::create_symlink(witness, downloads() / "escape" / "outside");
  makeQuiet(downloads() / "escape", 3600);

  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(fs::read_symlink(downloads() / "escape" / "outside"), witness);
  struct stat witnessAfter {};
  ASSERT_EQ(::stat(witness.c_str(), &witnessAfter), 0);
  EXPECT_EQ(witnessAfter.st_mtim.tv_sec, witnessBefore.st_mtim.tv_sec);
  EXPECT_EQ(witnessAfter.st_uid, witnessBefore.st_uid);
  EXPECT_EQ(readFile(witness), "witness");

  const std::vector<std::string> lines = untimed(result.out);
  if (onSmb()) {
    EXPECT_EQ(lines, (std::vector<std::string>{lines.at(0), lines.at(1),
                                               summaryLine(0, 0, 2, "0 bytes")}));
    EXPECT_TRUE(
        lines[0].starts_with("Waiting: Copying escape failed. Local contents are retained. "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Waiting: Copying site failed. Local contents are retained. "))
        << lines[1];
    EXPECT_EQ(readFile(downloads() / "site" / "index.html"), "<html>");
    EXPECT_EQ(fs::read_symlink(downloads() / "site" / "web.html"), "index.html");
    EXPECT_EQ(serverNames(), std::vector<std::string>{"witness.txt"});
  } else {
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_TRUE(lines[0].starts_with("Waiting: ")) << lines[0];
    EXPECT_EQ(lines[1], movedLine("site", "site"));
    EXPECT_EQ(lines[2], summaryLine(1, 0, 1, "6 bytes"));
    EXPECT_EQ(readFile(serverFolder_ / "site" / "index.html"), "<html>");
    EXPECT_EQ(fs::read_symlink(serverFolder_ / "site" / "web.html"), "index.html");
    EXPECT_EQ(fs::read_symlink(serverFolder_ / "site" / "dangling"), "nowhere");
    EXPECT_EQ(modificationTimes(serverFolder_ / "site" / "index.html").at(""),
              siteTimes.at("index.html"));
    EXPECT_EQ(serverNames(), (std::vector<std::string>{"site", "witness.txt"}));
  }
}

// The engine itself on the share, for a step no command can reach: another
// writer takes the chosen name while the item is being copied. Publication
// (by exclusive rename on SMB, by exclusive creates on sshfs, which cannot
// rename exclusively) must fail rather than replace it, and the next pass
// publishes under the next free name.
TEST_P(ShareEndToEndTest, NameTakenOnTheShareDuringTheCopyIsNeverOverwritten) {
  struct Case {
    std::string item;
    std::function<void(const fs::path&)> intrude;
    std::string expectedIntruder;
    std::string republished;
  };
  const std::vector<Case> cases = {
      {"report.pdf", [](const fs::path& target) { writeFile(target, "another writer's report"); },
       "another writer's report", "report (2).pdf"},
      {"album",
       [](const fs::path& target) {
         fs::create_directory(target);
         writeFile(target / "track.mp3", "another writer's track");
       },
       "", "album (2)"},
  };
  for (const auto& [item, intrude, expectedIntruder, republished] : cases) {
    SCOPED_TRACE(item);
    put(item == "album" ? "album/track.mp3" : item, item == "album" ? "my track" : "my report");
    std::vector<std::string> lines;
    const EngineCallbacks logged{.log = [&](const std::string& line) { lines.push_back(line); }};
    DownloadsTransferEngine intruded(
        EngineOptions{.home = home_, .stateDirectory = stateDirectory()}, logged,
        StepHooks{.afterCopy = [&] { intrude(nasFolder_ / item); }});

    EXPECT_EQ(intruded.run(PassKind::now), (TransferSummary{0, 0, 1, 0}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Waiting: ")) << lines[0];
    EXPECT_NE(lines[0].find("File exists"), std::string::npos) << lines[0];
    if (!expectedIntruder.empty()) {
      EXPECT_EQ(readFile(serverFolder_ / item), expectedIntruder);
    } else {
      EXPECT_EQ(readFile(serverFolder_ / item / "track.mp3"), "another writer's track");
      EXPECT_EQ(modificationTimes(serverFolder_ / item).size(), 2u);
    }
    EXPECT_TRUE(present(downloads() / item));

    lines.clear();
    DownloadsTransferEngine engine(EngineOptions{.home = home_, .stateDirectory = stateDirectory()},
                                   logged);
    const TransferSummary next = engine.run(PassKind::now);
    EXPECT_EQ(next.moved, 1);
    EXPECT_EQ(next.failed, 0);
    // The staged copy, whole, is taken up under the new name: a file's is
    // continued (with nothing left to copy), a folder's copied again.
    std::vector<std::string> expected = {
        "A destination name was taken while copying " + item +
        ". Existing copies are retained; retrying with a new name."};
    if (!expectedIntruder.empty()) {
      expected.push_back("Continuing the copy of " + item +
                         " after the 9 bytes already on the NAS.");
    }
    expected.push_back(movedLine(item, republished));
    EXPECT_EQ(lines, expected);
    if (!expectedIntruder.empty()) {
      EXPECT_EQ(readFile(serverFolder_ / item), expectedIntruder);
      EXPECT_EQ(readFile(serverFolder_ / republished), "my report");
    } else {
      EXPECT_EQ(readFile(serverFolder_ / item / "track.mp3"), "another writer's track");
      EXPECT_EQ(readFile(serverFolder_ / republished / "track.mp3"), "my track");
    }
    EXPECT_FALSE(present(downloads() / item));
  }
}

// The NAS copy changed on the share after the copy wrote it and before the
// verification read it back, as another client of the share might change it.
// The program is held at the verification's first look at the staged copy
// (support/call_supervisor.h) while the test changes it. The verification
// refuses the copy: the local item stays as it was, and the NAS folder holds
// what it held before (the staged copy, only the item's own entries, goes),
// its entry of the same name untouched.
TEST_P(ShareEndToEndTest, ANasCopyChangedBeforeItsVerificationLeavesTheItemLocal) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;  // the item's, by path in Downloads
    // The first look at the staged copy after the copy wrote it: the listing
    // of a folder (the copy opened it once to create its entries), or the
    // reopening of a file to read it back (the copy created it once).
    std::string look;
    int occurrence;
    std::function<void(const fs::path& payload)> change;
  };
  const std::vector<Case> cases = {
      {"an entry lost",
       {{"album/a.jpg", patternBytes(100'000, 1)}, {"album/raw/b.raw", patternBytes(200'000, 2)}},
       "openat",
       2,
       [](const fs::path& payload) { fs::remove(payload / "raw" / "b.raw"); }},
      {"another size",
       {{"report.pdf", patternBytes(300'000, 3)}},
       "openat",
       2,
       [](const fs::path& payload) { fs::resize_file(payload, 150'000); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    for (const auto& [path, bytes] : row.files) {
      put(path, bytes);
    }
    const std::string item = fs::path(row.files.front().first).begin()->string();
    writeFile(nasFolder_ / item, "another upload under the same name");
    const TreeImage localBefore = imageOf(downloads() / item);
    const std::uint64_t inodeBefore = inodeOf(serverFolder_ / item);

    bool changed = false;
    const AimedFault change{
        .syscall = row.look,
        .path = "<nas>/.nas-download-copy-<id>/payload",
        .occurrence = row.occurrence,
        .meanwhile =
            [&] {
              const auto staging = namesStartingWith(nasFolder_, ".nas-download-copy-");
              ASSERT_EQ(staging.size(), 1u);
              row.change(nasFolder_ / staging[0] / "payload");
              changed = true;
            },
    };
    const ProgramResult result = ctlHeldAt(change, {"run", "--now"});

    EXPECT_TRUE(changed) << "the run never reached the verification:\n" << result.out << result.err;
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    EXPECT_EQ(untimed(result.out),
              (std::vector<std::string>{"Waiting: Copy verification failed or " + item +
                                            " changed. Local contents are retained.",
                                        summaryLine(0, 0, 1, "0 bytes")}));
    // Compared whole, but not printed: the bytes run to hundreds of kilobytes.
    EXPECT_TRUE(imageOf(downloads() / item) == localBefore) << "the local item changed";
    EXPECT_EQ(serverNames(true), std::vector<std::string>{item});
    EXPECT_EQ(readFile(serverFolder_ / item), "another upload under the same name");
    EXPECT_EQ(inodeOf(serverFolder_ / item), inodeBefore);

    fs::remove_all(downloads() / item);
    fs::remove(nasFolder_ / item);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, ShareEndToEndTest, testing::Values(Share::kSmb, Share::kSshfs),
                         [](const testing::TestParamInfo<Share>& param) {
                           return param.param == Share::kSmb ? "Smb" : "Sshfs";
                         });

}  // namespace
}  // namespace larkferry::test
