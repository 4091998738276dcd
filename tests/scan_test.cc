// SPDX-License-Identifier: GPL-3.0-or-later
// The walk over an item, unfinished names, and the in-use test against real
// processes.

#include "engine/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/failure_text.h"
#include "support/files.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order in which the snapshot iterates. The ElementsAre checks rely on that being byte
// order: "" (the item itself) first, then ".DS_Store" before ".hidden" before "img".
std::vector<std::string> keysOf(const IdentitySnapshot& snapshot) {
  std::vector<std::string> keys;
  for (const auto& [key, identity] : snapshot) {
    keys.push_back(key);
  }
  return keys;
}

class ScanTest : public ::testing::Test {
 protected:
  fs::path item(const std::string& name) const { return share.downloads() / name; }

  // Must stay above `engine`, whose initializer uses it: members are built in this order and
  // destroyed in reverse, so the share outlives the engine.
  DeclaredShare share;
  std::unique_ptr<DownloadsTransferEngine> engine = share.engine();
};

// .DS_Store is user data here (often from an unpacked archive), recorded
// like any other hidden file.
TEST_F(ScanTest, WalkRecordsHiddenFilesDotDSStoreIncluded) {
  fs::create_directories(item("folder") / "img");
  writeFile(item("folder") / "notes.txt", "n");
  writeFile(item("folder") / "img" / "a.png", "a");
  writeFile(item("folder") / ".DS_Store", "x");
  writeFile(item("folder") / "img" / ".DS_Store", "x");
  writeFile(item("folder") / ".hidden", "h");

  EXPECT_THAT(
      keysOf(engine->scanner().snapshot(item("folder"))),
      ElementsAre("", ".DS_Store", ".hidden", "img", "img/.DS_Store", "img/a.png", "notes.txt"));
}

TEST_F(ScanTest, WalkRecordsLinksWithoutFollowingThem) {
  fs::create_directories(item("folder") / "real");
  writeFile(item("folder") / "real" / "inside.txt", "i");
  fs::create_directory_symlink("real", item("folder") / "alias");
  fs::create_symlink("/nowhere", item("folder") / "dangling");

  const IdentitySnapshot snapshot = engine->scanner().snapshot(item("folder"));
  EXPECT_THAT(keysOf(snapshot), ElementsAre("", "alias", "dangling", "real", "real/inside.txt"));
  EXPECT_TRUE(snapshot.at("alias").isSymbolicLink());
  struct stat info {};
  ASSERT_EQ(::lstat(item("folder/alias").c_str(), &info), 0);
  EXPECT_EQ(snapshot.at("alias").inode, info.st_ino);
}

TEST_F(ScanTest, WalkRefusesSpecialFilesAndUnfinishedNamesByTheirOwnName) {
  fs::create_directories(item("folder") / "sub");
  writeFile(item("folder") / "sub" / "video.mp4.crdownload", "v");
  EXPECT_EQ(
      messageOf([&] { engine->scanner().snapshot(item("folder"), UnfinishedNames::refused); }),
      "video.mp4.crdownload is an unfinished download; waiting.");
  EXPECT_EQ(engine->scanner().snapshot(item("folder"), UnfinishedNames::allowed).size(), 3u);

  ASSERT_EQ(::mkfifo((item("folder") / "sub" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(messageOf([&] { engine->scanner().snapshot(item("folder")); }),
            "pipe is a special file and will remain local.");
}

TEST_F(ScanTest, WalkRefusesNamesThatAreNotText) {
  fs::create_directories(item("folder"));
  writeFile(item("folder") / "caf\xE9.txt", "latin-1 name");
  EXPECT_EQ(messageOf([&] { engine->scanner().snapshot(item("folder")); }),
            "caf\xEF\xBF\xBD.txt has a name that is not valid UTF-8 and will remain local.");
}

TEST_F(ScanTest, ALinkWhoseTargetIsNotTextIsNeverRecorded) {
  fs::create_directories(item("folder"));
  fs::create_symlink("caf\xE9", item("folder") / "link");
  EXPECT_EQ(messageOf([&] { engine->reader().manifest(item("folder")); }),
            "link is a link whose target is not valid UTF-8 and will remain local.");
}

TEST_F(ScanTest, WalkOfAVanishedEntryFailsWithInspect) {
  EXPECT_THAT(messageOf([&] { engine->scanner().snapshot(item("gone")); }),
              HasSubstr("Inspect failed for " + item("gone").string() +
                        ": No such file or directory. The NAS copy"));
}

TEST(IncompleteName, MatchesTheUnfinishedEndingsOnlyAtTheEnd) {
  const std::pair<const char*, bool> cases[] = {
      {"a.download", true},    {"a.crdownload", true}, {"a.part", true},
      {"a.partial", true},     {"a.filepart", true},   {"a.tmp", true},
      {"A.TMP", true},         {"a.Part", true},       {"a.iso.aria2", true},
      {"a.mkv.!qB", true},     {"a.aria2.txt", false}, {"a.part1", false},
      {"a.tmp.pdf", false},    {"part", false},        {"report.pdf", false},
      {"a.crdownload ", false}};
  for (const auto& [name, unfinished] : cases) {
    EXPECT_EQ(incompleteName(name), unfinished) << name;
  }
}

// Both forms of the test: by a walk of its own, and by the entries of a
// snapshot just taken. They must agree.
bool inUse(const DownloadsTransferEngine& engine, const fs::path& path) {
  const bool walked = engine.scanner().isInUse(path);
  EXPECT_EQ(engine.scanner().isInUse(path, engine.scanner().snapshot(path)), walked) << path;
  return walked;
}

TEST_F(ScanTest, InUseFindsARealProcessHoldingAFileOrSittingInAFolder) {
  fs::create_directories(item("folder") / "deep" / "er");
  writeFile(item("folder") / "deep" / "er" / "held.bin", "h");
  writeFile(item("single.bin"), "s");
  EXPECT_FALSE(inUse(*engine, item("folder")));
  EXPECT_FALSE(inUse(*engine, item("single.bin")));
  {
    ChildProcess holder(ChildSetup{.openFile = item("folder") / "deep" / "er" / "held.bin"});
    EXPECT_TRUE(inUse(*engine, item("folder")));
    EXPECT_FALSE(inUse(*engine, item("single.bin")));
  }
  {
    // No file is held here: the child only has its working folder inside the item, one level below
    // the top.
    ChildProcess sitter(ChildSetup{.workingFolder = item("folder") / "deep"});
    EXPECT_TRUE(inUse(*engine, item("folder")));
  }
  {
    // A mapping can outlive the descriptor it was made from, so looking at open descriptors alone
    // could miss it.
    ChildProcess mapper(ChildSetup{.mappedFile = item("single.bin")});
    EXPECT_TRUE(inUse(*engine, item("single.bin")));
  }
  // Relies on each child being gone at the end of its block, and shows that no earlier answer
  // sticks.
  EXPECT_FALSE(inUse(*engine, item("folder")));
}

// A rename keeps every inode: the snapshot of an item taken before it was
// moved still finds a process holding a file of it in its new place.
TEST_F(ScanTest, InUseBySnapshotFollowsTheItemThroughARename) {
  writeFile(item("folder") / "sub" / "held.bin", "h");
  const IdentitySnapshot before = engine->scanner().snapshot(item("folder"));
  fs::rename(item("folder"), item("moved"));
  EXPECT_FALSE(engine->scanner().isInUse(item("moved"), before));
  ChildProcess holder(ChildSetup{.openFile = item("moved") / "sub" / "held.bin"});
  EXPECT_TRUE(engine->scanner().isInUse(item("moved"), before));
}

// The in-use test sees every entry of a folder, whatever the snapshot would
// make of it: a file held open blocks its folder by any name, beside any
// entry the snapshot refuses, and the answer is never that refusal.
TEST_F(ScanTest, InUseSeesAFileHeldOpenWhateverTheSnapshotMakesOfItsFolder) {
  struct Case {
    std::string held;  // relative to the folder
    std::function<void(const fs::path&)> beside;
  };
  const std::vector<Case> cases = {
      {".DS_Store", [](const fs::path&) {}},
      {"sub/.DS_Store", [](const fs::path&) {}},
      {std::string("caf\xe9.txt"), [](const fs::path&) {}},
      {"notes.txt",
       [](const fs::path& folder) { ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0); }},
      {"notes.txt", [](const fs::path& folder) { writeFile(folder / "song.mp3.part", "p"); }},
  };
  int n = 0;
  for (const auto& [held, beside] : cases) {
    SCOPED_TRACE(held);
    const fs::path folder = item("folder" + std::to_string(++n));
    writeFile(folder / held, "held");
    beside(folder);
    EXPECT_FALSE(engine->scanner().isInUse(folder));
    ChildProcess holder(ChildSetup{.openFile = folder / held});
    EXPECT_TRUE(engine->scanner().isInUse(folder));
  }
}

TEST_F(ScanTest, InUseOverrideDecidesAlone) {
  writeFile(item("file"), "f");
  EXPECT_TRUE(share.engine(nullptr, {.inUseOverride = [](const fs::path&) { return true; }})
                  ->scanner()
                  .isInUse(item("file")));
  const auto refusing = share.engine(nullptr, {.inUseOverride = [](const fs::path&) -> bool {
                                       throw TransferFailure("hook refused");
                                     }});
  EXPECT_EQ(messageOf([&] { refusing->scanner().isInUse(item("file")); }), "hook refused");
}

}  // namespace
}  // namespace larkferry::test
