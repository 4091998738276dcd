// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/copy_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/as_user.h"
#include "support/entry_metadata.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::patternBytes;
using test::readFile;
using test::setTimes;
using test::writeFile;

// The copy's failure text; with `total`, the copy is given it (as by a caller
// that has just walked the tree) and measures nothing first.
std::string copyFailureText(const fs::path& source, const fs::path& target,
                            std::optional<std::int64_t> total = std::nullopt) {
  try {
    if (total) {
      copyTree(source, target, *total, {});
    } else {
      copyTree(source, target);
    }
  } catch (const CopyFailure& failure) {
    return failure.what();
  }
  ADD_FAILURE() << "copied " << source << " to " << target;
  return "";
}

// Copies `source` beside it and expects an equal tree, every entry with its
// metadata, and progress that only grows up to `total` bytes.
void expectFaithfulCopy(const fs::path& source, std::int64_t total) {
  const auto before = test::snapshotTree(source);
  const fs::path copy = source.parent_path() / "copy";
  std::vector<std::int64_t> done;
  copyTree(source, copy, [&](std::int64_t bytes, std::int64_t) { done.push_back(bytes); });
  EXPECT_EQ(test::snapshotTree(copy), before);
  ASSERT_FALSE(done.empty());
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), total);
}

// A download folder with every kind of entry the copy handles. Times are set
// last, children before their folders, so the folders keep theirs.
class CopyTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.path() / "album";
    target_ = dir_.path() / "payload";
    fs::create_directories(source_ / "docs" / "nested");
    fs::create_directory(source_ / "docs" / "empty");
    writeFile(source_ / "docs" / "nested" / "deep.txt", "deep");
    writeFile(source_ / "big.bin", patternBytes((3 << 20) + 4321));
    writeFile(source_ / "empty.txt", "");
    fs::create_symlink("docs", source_ / "to-docs");
    fs::create_symlink("../nowhere/ missing file/", source_ / "dangling");
    const std::string origin = "https://example.org/a?b";
    ASSERT_EQ(
        ::setxattr((source_ / "big.bin").c_str(), "user.origin", origin.data(), origin.size(), 0),
        0);
    test::setAccessAcl(source_ / "docs" / "nested" / "deep.txt",
                       "u::rw-,u:4321:r--,g::r--,m::r--,o::---");
    test::setDefaultAcl(source_ / "docs", "u::rwx,g::r-x,o::---");
    ASSERT_EQ(::chmod((source_ / "big.bin").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((source_ / "docs" / "empty").c_str(), 0555), 0);

    std::int64_t second = 1600000000;
    for (const char* entry : {"docs/nested/deep.txt", "docs/nested", "docs/empty", "docs",
                              "big.bin", "empty.txt", "to-docs", "dangling", ""}) {
      const timespec when{second, 123456789 + second % 7};
      setTimes(source_ / entry, when, when);
      second += 1000;
    }
  }

  test::TempDir dir_;
  fs::path source_;
  fs::path target_;
};

TEST_F(CopyTreeTest, CopiesEveryEntryWithItsMetadata) {
  const auto before = test::snapshotTree(source_);

  copyTree(source_, target_);

  EXPECT_EQ(test::snapshotTree(target_), before);
  EXPECT_EQ(test::snapshotTree(source_), before);
  // The link into the tree is a link again, and what it points at was copied
  // once, as the folder itself.
  EXPECT_TRUE(fs::is_symlink(target_ / "to-docs"));
  EXPECT_EQ(fs::read_symlink(target_ / "dangling"), "../nowhere/ missing file/");
}

TEST_F(CopyTreeTest, ReportsProgressUpToTheMeasuredTotal) {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;

  copyTree(source_, target_,
           [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });

  const std::int64_t total = (3 << 20) + 4321 + 4;  // big.bin and deep.txt
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().first, 0);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, total) << "call " << i;
    if (i > 0) {
      EXPECT_LE(calls[i - 1].first, calls[i].first) << "call " << i;
    }
  }
  EXPECT_EQ(calls.back().first, total);
}

// Given its total, a tree is not measured: the progress runs to that total,
// and a FIFO that took a file's place since the caller's own walk fails the
// copy where the copy meets it, without waiting for a writer.
TEST_F(CopyTreeTest, AGivenTotalStandsForTheMeasure) {
  const std::int64_t total = (3 << 20) + 4321 + 4;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  copyTree(source_, target_, total,
           [&](std::int64_t done, std::int64_t seen) { calls.emplace_back(done, seen); });
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), std::make_pair(std::int64_t{0}, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  EXPECT_EQ(test::snapshotTree(target_), test::snapshotTree(source_));

  const fs::path entry = source_ / "docs" / "nested" / "fifo";
  ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
  try {
    copyTree(source_, dir_.path() / "second", total, {});
    ADD_FAILURE() << "copied a FIFO";
  } catch (const CopyFailure& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind(entry.string() + ": cannot copy a FIFO", 0), 0u)
        << failure.what();
  }
}

TEST_F(CopyTreeTest, CopiesAcrossFileSystems) {
  const fs::path other = "/dev/shm";
  struct stat otherStat {};
  struct stat hereStat {};
  if (::stat(other.c_str(), &otherStat) != 0 || ::access(other.c_str(), W_OK) != 0 ||
      (::stat(dir_.path().c_str(), &hereStat) == 0 && hereStat.st_dev == otherStat.st_dev)) {
    GTEST_SKIP() << "no second writable file system at " << other;
  }
  test::TempDir otherDir(other);
  const auto before = test::snapshotTree(source_);

  copyTree(source_, otherDir.path() / "payload");

  EXPECT_EQ(test::snapshotTree(otherDir.path() / "payload"), before);
}

TEST_F(CopyTreeTest, FolderAlreadyThereIsRefusedAndUntouched) {
  fs::create_directory(target_);
  writeFile(target_ / "big.bin", "older");
  const auto before = test::snapshotTree(target_);

  EXPECT_EQ(copyFailureText(source_, target_), target_.string() + ": File exists");

  EXPECT_EQ(test::snapshotTree(target_), before);
}

// A special file anywhere fails the copy before anything is created.
TEST_F(CopyTreeTest, SpecialFilesAreRefused) {
  struct Special {
    const char* name;
    const char* description;
    bool needsRoot;
  };
  for (const Special& special :
       {Special{"fifo", "a FIFO", false}, Special{"socket", "a socket", false},
        Special{"null", "a character device", true}}) {
    SCOPED_TRACE(special.name);
    if (special.needsRoot && ::geteuid() != 0) {
      continue;
    }
    const fs::path entry = source_ / "docs" / "nested" / special.name;
    if (std::strcmp(special.name, "fifo") == 0) {
      ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    } else if (std::strcmp(special.name, "socket") == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(entry.string().size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, entry.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    } else {
      ASSERT_EQ(::mknod(entry.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    }

    const std::string text = copyFailureText(source_, target_);

    EXPECT_EQ(text.rfind(entry.string() + ": cannot copy " + special.description, 0), 0u) << text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_)));
    fs::remove(entry);
  }
}

// Every kind of root, onto every kind of existing entry a plain create or
// rename would have replaced or followed.
TEST(CopyTree, RootOfEachKindIsCopiedOrRefused) {
  enum Kind { file, folder, link, danglingLink };
  auto make = [](Kind kind, const fs::path& path, const std::string& mark) {
    switch (kind) {
      case file:
        writeFile(path, mark);
        break;
      case folder:
        fs::create_directory(path);
        writeFile(path / "inner", mark);
        break;
      case link:
        fs::create_symlink("pointed-to " + mark, path);
        break;
      case danglingLink:
        fs::create_symlink("missing/" + mark, path);
        break;
    }
  };
  for (const Kind sourceKind : {file, folder, link}) {
    for (const Kind existing : {file, folder, link, danglingLink}) {
      SCOPED_TRACE(testing::Message() << "source kind " << sourceKind << ", existing " << existing);
      test::TempDir dir;
      const fs::path source = dir.path() / "item";
      const fs::path target = dir.path() / "payload";
      const fs::path fresh = dir.path() / "fresh";
      make(sourceKind, source, "source");
      writeFile(dir.path() / "pointed-to source", "not to be copied");
      make(existing, target, "existing");
      const auto sourceBefore = test::snapshotTree(source);
      const auto targetBefore = test::snapshotTree(target);

      EXPECT_EQ(copyFailureText(source, target), target.string() + ": File exists");
      copyTree(source, fresh);

      EXPECT_EQ(test::snapshotTree(target), targetBefore);
      EXPECT_EQ(test::snapshotTree(fresh), sourceBefore);
    }
  }
}

// A file is created with its source's permission bits and its mode is set
// again only when it differs; whatever the umask, a parent's default ACL or
// the set-id bits made of the creation, the copy ends with the source's mode.
TEST(CopyTree, EveryFileModeArrivesWhateverTheCreationLeft) {
  struct Case {
    mode_t mode;
    mode_t umask;
    bool inheritsAcl;  // the copy is made in a folder with a default ACL
  };
  const Case cases[] = {
      {0644, 022, false},  {0600, 022, false},  {0444, 022, false},  {0000, 022, false},
      {0755, 022, false},  {0775, 022, false},  {0644, 077, false},  {0777, 0, false},
      {04755, 022, false}, {02750, 022, false}, {01644, 022, false}, {0644, 022, true},
      {0640, 022, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "mode 0" << c.mode << ", umask 0" << c.umask
                                    << (c.inheritsAcl ? ", inherited ACL" : ""));
    test::TempDir dir;
    const fs::path source = dir.path() / "item";
    writeFile(source, "data");
    ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
    const fs::path folder = dir.path() / "staging";
    fs::create_directory(folder);
    if (c.inheritsAcl) {
      test::setDefaultAcl(folder, "u::rwx,u:4321:rwx,g::rwx,m::rwx,o::rwx");
    }
    const mode_t saved = ::umask(c.umask);
    copyTree(source, folder / "payload");
    ::umask(saved);

    EXPECT_EQ(test::readEntryMetadata(folder / "payload").permissions,
              static_cast<std::uint32_t>(c.mode));
    EXPECT_EQ(readFile(folder / "payload"), "data");
  }
}

TEST(CopyTree, DiagnosticNamesTheFailingPath) {
  test::TempDir dir;
  writeFile(dir.path() / "item", "data");

  EXPECT_EQ(copyFailureText(dir.path() / "item", dir.path() / "missing" / "payload"),
            (dir.path() / "missing" / "payload").string() + ": No such file or directory");
  EXPECT_EQ(copyFailureText(dir.path() / "gone", dir.path() / "payload"),
            (dir.path() / "gone").string() + ": No such file or directory");
}

TEST(CopyTree, ExceptionsFromProgressPassThrough) {
  test::TempDir dir;
  writeFile(dir.path() / "item", patternBytes(100));
  struct Cancelled {};
  int calls = 0;

  EXPECT_THROW(copyTree(dir.path() / "item", dir.path() / "payload",
                        [&](std::int64_t, std::int64_t) {
                          if (++calls == 2) {
                            throw Cancelled{};
                          }
                        }),
               Cancelled);
}

// A copy that stopped is continued from the part it keeps: whatever the
// target held after that part is cut away, the rest is copied, and the file
// ends as a copy made in one go, metadata and all.
TEST_F(CopyTreeTest, AStoppedFileCopyContinuesFromTheKeptPart) {
  const fs::path source = source_ / "big.bin";
  const std::string bytes = readFile(source);
  const auto size = static_cast<std::int64_t>(bytes.size());
  struct Stopped {
    const char* label;
    std::string staged;
    std::int64_t kept;
  };
  const Stopped cases[] = {
      {"nothing kept", "", 0},
      {"half kept", bytes.substr(0, bytes.size() / 2), size / 2},
      {"untrusted bytes after the kept part", bytes.substr(0, 1000) + std::string(5000, 'x'), 1000},
      {"all kept", bytes, size},
  };
  for (const Stopped& stopped : cases) {
    SCOPED_TRACE(stopped.label);
    const fs::path copy = dir_.path() / "copy.bin";
    writeFile(copy, stopped.staged);
    ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    continueFileCopy(source, copy, stopped.kept, size, [&](std::int64_t done, std::int64_t total) {
      progress.emplace_back(done, total);
    });
    EXPECT_EQ(readFile(copy), bytes);
    EXPECT_EQ(test::snapshotTree(copy), test::snapshotTree(source));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(stopped.kept, size));
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    fs::remove(copy);
  }
}

TEST_F(CopyTreeTest, AStoppedCopyThatIsNotWhatItClaimsIsRefusedUntouched) {
  const fs::path source = source_ / "big.bin";
  const fs::path copy = dir_.path() / "copy.bin";
  const auto refusal = [&](std::int64_t kept) {
    try {
      continueFileCopy(source, copy, kept, 0, {});
    } catch (const CopyFailure& failure) {
      return std::string(failure.what());
    }
    return std::string("continued");
  };
  EXPECT_EQ(refusal(0), copy.string() + ": No such file or directory");
  // Shorter than the part it should keep.
  writeFile(copy, "abc");
  EXPECT_EQ(refusal(10), copy.string() + ": the copy holds less than the part to keep");
  EXPECT_EQ(readFile(copy), "abc");
  // A link is not followed, and a folder is no file.
  fs::remove(copy);
  fs::create_symlink(source, copy);
  EXPECT_NE(refusal(0), "continued");
  fs::remove(copy);
  fs::create_directory(copy);
  EXPECT_NE(refusal(0), "continued");
  EXPECT_EQ(readFile(source).size(), static_cast<std::size_t>((3 << 20) + 4321));
}

// A folder of many small files, which helper threads copy several at once,
// with a large file and a subfolder among them, which the calling thread
// copies in their turn.
class ManySmallFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    source_ = dir_.path() / "photos";
    for (int i = 0; i < 200; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03d", i);
      writeFile(source_ / name, patternBytes(100 + 37 * i, static_cast<unsigned>(i)));
      ASSERT_EQ(::chmod((source_ / name).c_str(), i % 2 == 0 ? 0644 : 0604), 0);
      const timespec when{1600000000 + i, 1000 * i};
      setTimes(source_ / name, when, when);
    }
    writeFile(source_ / "f100-large", patternBytes((2 << 20) + 5, 7));
    writeFile(source_ / "f150-sub/inner", "inner");
  }

  test::TempDir dir_;
  fs::path source_;
};

TEST_F(ManySmallFilesTest, EveryFileArrivesWithItsMetadataAndProgressOnlyGrows) {
  std::int64_t total = (2 << 20) + 5 + 5;
  for (int i = 0; i < 200; ++i) {
    total += 100 + 37 * i;
  }
  expectFaithfulCopy(source_, total);
}

// Every byte, of the small files the helpers copy and of the large one the
// calling thread copies, is taken from the rate limit, and the copy ends no
// earlier than the bucket's schedule for them.
TEST_F(ManySmallFilesTest, EveryFilesBytesAreTakenFromTheRateLimit) {
  std::int64_t total = (2 << 20) + 5 + 5;
  for (int i = 0; i < 200; ++i) {
    total += 100 + 37 * i;
  }
  const double rate = static_cast<double>(total) / 0.4;  // the bytes in 0.4 s
  const auto start = RateLimit::Clock::now();
  RateLimit limit(rate);
  copyTree(source_, dir_.path() / "copy", total, {}, &limit);
  const auto end = RateLimit::Clock::now();
  EXPECT_EQ(test::snapshotTree(dir_.path() / "copy"), test::snapshotTree(source_));
  // A local copy runs ahead of the rate, so the bucket gives no credit (but
  // for a stall of a loaded machine): its schedule is the bytes over the rate.
  const double scheduled = std::chrono::duration<double>(limit.paidAt() - start).count();
  EXPECT_GT(scheduled, 0.35);
  EXPECT_LT(scheduled, 0.42);
  EXPECT_GE(end, limit.paidAt());
}

TEST_F(ManySmallFilesTest, AnExceptionFromProgressWaitsForTheFilesInFlight) {
  struct Cancelled {};
  int calls = 0;
  EXPECT_THROW(copyTree(source_, dir_.path() / "copy",
                        [&](std::int64_t, std::int64_t) {
                          if (++calls == 3) {
                            throw Cancelled{};
                          }
                        }),
               Cancelled);
  // Nothing is left writing: the partial copy can be removed and stays gone.
  fs::remove_all(dir_.path() / "copy");
  EXPECT_FALSE(fs::exists(dir_.path() / "copy"));
}

// Two files an unprivileged user cannot read: whichever a helper meets
// first, the copy names the first in the folder's order.
TEST_F(ManySmallFilesTest, TheFirstFailureInTheFoldersOrderIsTheOneNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to copy as another user";
  }
  for (const char* name : {"f050", "f020"}) {
    ASSERT_EQ(::chmod((source_ / name).c_str(), 0600), 0);
  }
  const fs::path out = dir_.path() / "out";
  fs::create_directory(out);
  ASSERT_EQ(::chown(out.c_str(), test::kNobody, test::kNobody), 0);

  const std::string text = test::runAsUser([&] { return copyFailureText(source_, out / "copy"); });
  EXPECT_EQ(text, (source_ / "f020").string() + ": " + std::generic_category().message(EACCES));
}

// Folders of small files whose copies overlap: every entry arrives with its
// metadata, each folder's times set after its last file, and the first
// failure in the tree's order is the one named, whichever folder's helper met
// its failure first.
class ManyFoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    source_ = dir_.path() / "photos";
    std::int64_t second = 1600000000;
    for (const char* folder : {"a", "b", "b/inner", "c", "d", "e", "f"}) {
      for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        writeFile(source_ / folder / name, patternBytes(200 + 13 * i, static_cast<unsigned>(i)));
        const timespec when{++second, 0};
        setTimes(source_ / folder / name, when, when);
      }
    }
    writeFile(source_ / "g-last", "after every folder");
    for (const char* folder : {"a", "b/inner", "b", "c", "d", "e", "f", ""}) {
      const timespec when{++second, 500};
      setTimes(source_ / folder, when, when);
    }
  }

  test::TempDir dir_;
  fs::path source_;
};

TEST_F(ManyFoldersTest, EveryEntryArrivesWithItsMetadata) {
  std::int64_t total = 18;  // g-last
  for (int i = 0; i < 40; ++i) {
    total += 7 * (200 + 13 * i);
  }
  expectFaithfulCopy(source_, total);
}

TEST_F(ManyFoldersTest, TheFirstFailureInTheTreesOrderIsTheOneNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to copy as another user";
  }
  struct Case {
    std::vector<const char*> unreadable;
    const char* named;
  };
  const Case cases[] = {
      {{"a/f039", "f/f000"}, "a/f039"},        // a folder's last file, a later one's first
      {{"b/inner/f030", "b/f039"}, "b/f039"},  // the parent's file before its subfolder
      {{"e/f005", "g-last"}, "e/f005"},        // a file copied here, after the folders
      {{"c/f010", "c/f002"}, "c/f002"},
      // A folder the calling thread cannot open, just after a file a helper
      // cannot read: the helper's failure comes first in the tree.
      {{"b/f039", "b/inner"}, "b/f039"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    for (const char* name : c.unreadable) {
      ASSERT_EQ(::chmod((source_ / name).c_str(), 0600), 0);
    }
    const fs::path out = dir_.path() / "out";
    fs::create_directory(out);
    ASSERT_EQ(::chown(out.c_str(), test::kNobody, test::kNobody), 0);

    const std::string text =
        test::runAsUser([&] { return copyFailureText(source_, out / "copy", 0); });
    EXPECT_EQ(text, (source_ / c.named).string() + ": " + std::generic_category().message(EACCES));
    fs::remove_all(out);
    for (const char* name : c.unreadable) {
      ASSERT_EQ(::chmod((source_ / name).c_str(), fs::is_directory(source_ / name) ? 0755 : 0644),
                0);
    }
  }
}

}  // namespace
}  // namespace larkferry
