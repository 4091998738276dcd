// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "engine/manifest_compare.h"
#include "platform/sha256.h"
#include "support/failure_text.h"
#include "support/files.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::messageOf;
using test::writeFile;

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Also the step in which the engine reads and reports progress, as the progress test below
// expects. The sizes in these tests are chosen around it.
constexpr std::size_t kMiB = 1 << 20;

// Bytes that differ from chunk to chunk, so a misplaced chunk changes the digest.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The term i * 7 repeats every 256 bytes, so alone it would make all 1 MiB chunks equal.
    // Adding i / 4093 shifts the values at steps that do not line up with the chunks: byte 3325 is
    // 235 in the first chunk and 236 in the second.
    bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  }
  return bytes;
}

// A modification time long past, so that any write during a test moves it
// even on a file system whose clock is coarse.
constexpr timespec kLongPast{1'000'000'000, 0};

// The fixed wording around a system error. The error argument is the system's own text for the
// errno value, as the expected messages below spell it out.
std::string retainedMessage(const std::string& label, const fs::path& path,
                            const std::string& error) {
  return label + " failed for " + path.string() + ": " + error +
         ". The NAS copy and any remaining local files are retained.";
}

ItemContent fileContent(std::int64_t size, const std::string& digest) {
  ItemContent content;
  content.kind = EntryKind::file;
  content.size = size;
  content.digest = digest;
  return content;
}

ItemContent directoryContent() {
  ItemContent content;
  content.kind = EntryKind::directory;
  return content;
}

ItemContent linkContent(const std::string& target) {
  ItemContent content;
  content.kind = EntryKind::link;
  content.link = target;
  return content;
}

class ManifestTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the engine is constructed while Downloads does
  // not exist yet.
  ManifestTest() { fs::create_directory(downloads()); }

  fs::path downloads() const { return temp_.path() / "Downloads"; }

  // An engine on the same folders whose progress goes to `progress`.
  std::unique_ptr<DownloadsTransferEngine> reporting(
      std::function<void(const TransferProgress&)> progress) const {
    return std::make_unique<DownloadsTransferEngine>(
        EngineOptions{.home = temp_.path(), .stateDirectory = temp_.path() / "state"},
        EngineCallbacks{.progress = std::move(progress)});
  }

  // Must stay declared before engine_, whose initializer uses its path; members are also destroyed
  // in reverse, so the folder outlives the engine.
  test::TempDir temp_;
  DownloadsTransferEngine engine_{temp_.path(), temp_.path() / "state"};
};

TEST_F(ManifestTest, DigestsFileData) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"abc", "abc"},
      {"exactly one buffer", patterned(kMiB)},
      {"several buffers and a tail", patterned(3 * kMiB + 17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = downloads() / c.name;
    writeFile(file, c.bytes);

    // An implementation apart from ours says what the digest must be.
    const auto sum = test::runProgram("/usr/bin/sha256sum", {file.string()}, {.mergeOutput = true});
    ASSERT_EQ(sum.status, 0) << sum.out;
    const std::string reference = sum.out.substr(0, 64);
    if (c.bytes.empty()) {
      EXPECT_EQ(reference, kEmptyDigest);
    }
    if (c.bytes == "abc") {
      EXPECT_EQ(reference, kAbcDigest);
    }

    EXPECT_EQ(sha256Hex(c.bytes), reference);
    const auto size = static_cast<std::int64_t>(c.bytes.size());
    EXPECT_EQ(engine_.reader().manifest(file),
              (ContentManifest{{"", fileContent(size, reference)}}));
  }
}

TEST_F(ManifestTest, DescribesEveryEntryOfAFolderTree) {
  const fs::path tree = downloads() / "tree";
  fs::create_directories(tree / "empty");
  fs::create_directories(tree / "sub");
  writeFile(tree / "a.txt", "abc");
  writeFile(tree / "sub" / "b.bin", "");
  fs::create_symlink("a.txt", tree / "link");
  // Kept as written: neither resolved nor tidied.
  fs::create_symlink("missing//../x", tree / "dangling");

  const ContentManifest expected = {
      {"", directoryContent()},
      {"a.txt", fileContent(3, kAbcDigest)},
      {"dangling", linkContent("missing//../x")},
      {"empty", directoryContent()},
      {"link", linkContent("a.txt")},
      {"sub", directoryContent()},
      {"sub/b.bin", fileContent(0, kEmptyDigest)},
  };
  const ContentManifest contents = engine_.reader().manifest(tree);
  EXPECT_EQ(contents, expected);
  EXPECT_EQ(engine_.reader().manifest(tree, engine_.scanner().snapshot(tree)), expected);

  // A copy elsewhere, with the dangling link copied as a link, has the same
  // contents; one with a .DS_Store added has not: it is data like any file.
  const fs::path copy = temp_.path() / "copy";
  fs::copy(tree, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_TRUE(matches(contents, engine_.reader().manifest(copy)));
  writeFile(copy / "sub" / ".DS_Store", "view settings");
  EXPECT_FALSE(matches(contents, engine_.reader().manifest(copy)));
}

TEST_F(ManifestTest, RefusesAFileThatIsNotTheOneSnapshotted) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> replace;
    std::function<std::string(const fs::path&)> message;
  };
  const auto changedWhileChecked = [](const fs::path&) {
    return std::string("a.txt changed while being checked; leaving it local.");
  };
  const std::vector<Case> cases = {
      {"replaced by another file of the same size",
       [](const fs::path& file) {
         writeFile(file.parent_path() / "new", "xyz");
         fs::rename(file.parent_path() / "new", file);
       },
       changedWhileChecked},
      {"replaced by a FIFO, which must not block the open",
       [](const fs::path& file) {
         ASSERT_EQ(::mkfifo((file.parent_path() / "fifo").c_str(), 0600), 0);
         fs::rename(file.parent_path() / "fifo", file);
       },
       changedWhileChecked},
      {"replaced by a link to a file",
       [](const fs::path& file) {
         writeFile(file.parent_path() / "elsewhere", "abc");
         fs::create_symlink("elsewhere", file.parent_path() / "link");
         fs::rename(file.parent_path() / "link", file);
       },
       [](const fs::path& file) {
         return retainedMessage("Read file", file, "Too many levels of symbolic links");
       }},
      {"removed", [](const fs::path& file) { fs::remove(file); },
       [](const fs::path& file) {
         return retainedMessage("Read file", file, "No such file or directory");
       }},
  };
  for (const bool inAFolder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (inAFolder ? ", in a folder" : ", the item itself"));
      const fs::path folder = downloads() / "item";
      fs::remove_all(folder);
      fs::create_directory(folder);
      const fs::path file = folder / "a.txt";
      writeFile(file, "abc");
      writeFile(folder / "b.txt", "b");
      const fs::path item = inAFolder ? folder : file;
      const IdentitySnapshot seen = engine_.scanner().snapshot(item);

      c.replace(file);
      EXPECT_EQ(messageOf([&] { engine_.reader().manifest(item, seen); }), c.message(file));
    }
  }
}

TEST_F(ManifestTest, RefusesAFileThatChangesWhileItIsRead) {
  struct Case {
    std::string name;
    std::function<void(int descriptor)> change;
  };
  const std::vector<Case> cases = {
      {"appended to", [](int d) { ASSERT_EQ(::pwrite(d, "more", 4, 3 * kMiB + 5), 4); }},
      {"truncated", [](int d) { ASSERT_EQ(::ftruncate(d, kMiB), 0); }},
      {"overwritten in place", [](int d) { ASSERT_EQ(::pwrite(d, "x", 1, 2 * kMiB), 1); }},
  };
  const fs::path file = downloads() / "big.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, patterned(3 * kMiB + 5));
    test::setTimes(file, kLongPast, kLongPast);
    const IdentitySnapshot seen = engine_.scanner().snapshot(file);

    // The first chunk has been read when progress first moves past 0.
    bool changed = false;
    const auto engine = reporting([&](const TransferProgress& report) {
      const auto done = report.done;
      if (done > 0 && !changed) {
        changed = true;
        // Not O_APPEND, under which pwrite would append whatever its offset.
        const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        c.change(descriptor);
        ::close(descriptor);
      }
    });
    EXPECT_EQ(messageOf([&] { engine->reader().manifest(file, seen); }),
              "big.bin changed during verification; leaving it local.");
    EXPECT_TRUE(changed);
  }
}

// A file written in place since the snapshot keeps its inode and its size:
// only the check by name after its read can tell, for a small file (hashed
// where it is opened when its pages are in memory) and a large one (read
// ahead), alone and in a folder.
TEST_F(ManifestTest, RefusesAFileWrittenInPlaceSinceTheSnapshot) {
  for (const bool inAFolder : {false, true}) {
    for (const std::size_t size : {std::size_t{3}, 3 * kMiB + 5}) {
      SCOPED_TRACE(std::to_string(size) + " bytes" + (inAFolder ? ", in a folder" : ", alone"));
      const fs::path folder = downloads() / "item";
      fs::remove_all(folder);
      fs::create_directory(folder);
      const fs::path file = folder / "a.bin";
      writeFile(file, patterned(size));
      writeFile(folder / "b.txt", "b");
      test::setTimes(file, kLongPast, kLongPast);
      const fs::path item = inAFolder ? folder : file;
      const IdentitySnapshot seen = engine_.scanner().snapshot(item);

      const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(descriptor, 0);
      ASSERT_EQ(::pwrite(descriptor, "x", 1, static_cast<off_t>(size / 2)), 1);
      ::close(descriptor);

      EXPECT_EQ(messageOf([&] { engine_.reader().manifest(item, seen); }),
                "a.bin changed during verification; leaving it local.");
    }
  }
}

TEST_F(ManifestTest, RefusesATreeThatChangesWhileItsManifestIsBuilt) {
  struct Case {
    std::string name;
    bool duringRead;  // else before the manifest, after the snapshot it is given
    std::function<void(const fs::path& item)> change;
  };
  const std::vector<Case> cases = {
      {"entry added while a file is read", true,
       [](const fs::path& item) { writeFile(item / "new.txt", "new"); }},
      {"entry removed while a file is read", true,
       [](const fs::path& item) { fs::remove(item / "zz"); }},
      {"entry added after the pass took its snapshot", false,
       [](const fs::path& item) { writeFile(item / "new.txt", "new"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path item = downloads() / "item";
    fs::remove_all(item);
    fs::create_directories(item / "zz");
    writeFile(item / "big.bin", patterned(2 * kMiB));
    const IdentitySnapshot seen = engine_.scanner().snapshot(item);

    bool changed = false;
    const auto engine = reporting([&](const TransferProgress& report) {
      const auto done = report.done;
      if (c.duringRead && done > 0 && !changed) {
        changed = true;
        c.change(item);
      }
    });
    if (!c.duringRead) {
      c.change(item);
    }
    EXPECT_EQ(messageOf([&] { engine->reader().manifest(item, seen); }),
              "item changed during verification; no local cleanup was performed.");
    EXPECT_EQ(messageOf([&] { engine->reader().manifest(item); }), "(no failure)");
  }
}

TEST_F(ManifestTest, ReportsProgressOverTheFilesOfTheItem) {
  const fs::path item = downloads() / "item";
  fs::create_directories(item / "sub");
  writeFile(item / "a.bin", patterned(kMiB + kMiB / 2));
  writeFile(item / "sub" / "b.txt", "0123456789");
  const std::int64_t total = kMiB + kMiB / 2 + 10;

  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  const auto engine = reporting([&](const TransferProgress& report) {
    const auto name = report.item;
    const auto done = report.done;
    const auto all = report.total;
    EXPECT_EQ(name, "item");
    reports.emplace_back(done, all);
  });
  engine->reader().manifest(item);

  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {0, total}, {kMiB, total}, {kMiB + kMiB / 2, total}, {total, total}};
  EXPECT_EQ(reports, expected);
}

// Each line of /proc/self/io is a name with its colon, then a number. read_bytes counts what this
// process caused to be fetched from storage, so reads served by the page cache do not add to it.
// The result is -1 when the file or the field is not there.
std::int64_t bytesReadFromStorage() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::int64_t value = 0;
  while (io >> field >> value) {
    if (field == "read_bytes:") {
      return value;
    }
  }
  return -1;
}

TEST_F(ManifestTest, ReadsFilesOfTheNASFolderFromStorageRatherThanTheCache) {
  struct statfs info {};
  ASSERT_EQ(::statfs(temp_.path().c_str(), &info), 0);
  if (bytesReadFromStorage() < 0 || info.f_type == 0x01021994 /* tmpfs */) {
    GTEST_SKIP() << "no per-process storage accounting, or the files live in memory";
  }
  const fs::path nas = temp_.path() / "nas";
  fs::create_directory(nas);
  const fs::path file = nas / "copy.bin";
  const std::int64_t size = 8 * kMiB;
  writeFile(file, patterned(static_cast<std::size_t>(size)));  // still in the cache, unwritten
  const ItemIdentity seen = engine_.scanner().identity(file);

  std::int64_t before = bytesReadFromStorage();
  const std::string local =
      engine_.reader().manifest(file, IdentitySnapshot{{"", seen}}).at("").digest;
  EXPECT_LT(bytesReadFromStorage() - before, size / 2) << "an ordinary file is read from the cache";

  engine_.store().withLock([&](const LockHeld& lock) {
    engine_.store().saveDestination(NASDestination{nas.string(), "/", "//server/share", "smbfs"},
                                    lock);
  });
  before = bytesReadFromStorage();
  EXPECT_EQ(engine_.reader().manifest(file, IdentitySnapshot{{"", seen}}).at("").digest, local);
  EXPECT_GE(bytesReadFromStorage() - before, size) << "a file of the NAS folder is read afresh";
}

TEST(ManifestMatches, ForgivesOnlyExtraDotUnderscoreEntriesOfTheActualSide) {
  const ContentManifest base = {
      {"", directoryContent()},    {"a", fileContent(3, kAbcDigest)},       {"l", linkContent("a")},
      {"sub", directoryContent()}, {"sub/b", fileContent(0, kEmptyDigest)},
  };
  using Change = std::function<void(ContentManifest&)>;
  const Change none = [](ContentManifest&) {};
  // The key is captured by value because the returned function outlives the parameter. Size 4 with
  // the digest of no bytes fits no real file, but matches compares only the values it is given.
  const auto add = [](std::string key) {
    return Change([key](ContentManifest& m) { m[key] = fileContent(4, kEmptyDigest); });
  };
  struct Case {
    std::string name;
    Change expected;
    Change actual;
    bool matches;
  };
  // A fork of 0 bytes, so the case that uses it differs from base by the presence of a fork and
  // not by its contents.
  ItemContent withFork = fileContent(3, kAbcDigest);
  withFork.resourceForkDigest = kEmptyDigest;
  withFork.resourceForkSize = 0;

  // An extra entry is forgiven only on the actual side and only if the last part of its path
  // begins with "._". So sub/._b passes, while x._a fails because the mark is inside the name, and
  // ._dir/c fails because its last part is c. An entry that both sides have must be equal,
  // whatever its name.
  const std::vector<Case> cases = {
      {"equal", none, none, true},
      {"extra ._a beside a", none, add("._a"), true},
      {"extra ._ entry with no partner", none, add("._orphan"), true},
      {"extra ._ entry in a subfolder", none, add("sub/._b"), true},
      {"._a expected but missing", add("._a"), none, false},
      {"._a on both sides but different", add("._a"),
       [](ContentManifest& m) { m["._a"] = fileContent(5, kEmptyDigest); }, false},
      {"extra entry of another name", none, add("b"), false},
      {"extra entry with ._ inside its name", none, add("x._a"), false},
      {"extra entry inside a ._ folder", none, add("._dir/c"), false},
      {"entry missing", none, [](ContentManifest& m) { m.erase("sub/b"); }, false},
      {"different digest", none, [](ContentManifest& m) { m["a"].digest = std::string(64, '0'); },
       false},
      {"different size", none, [](ContentManifest& m) { m["a"].size = 4; }, false},
      {"different link text", none, [](ContentManifest& m) { m["l"].link = "./a"; }, false},
      {"different kind", none, [](ContentManifest& m) { m["sub"] = linkContent(""); }, false},
      {"fork on one side only", none, [&](ContentManifest& m) { m["a"] = withFork; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentManifest expected = base;
    ContentManifest actual = base;
    c.expected(expected);
    c.actual(actual);
    EXPECT_EQ(matches(expected, actual), c.matches);
  }
}

}  // namespace
}  // namespace larkferry
