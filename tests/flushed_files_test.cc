// SPDX-License-Identifier: GPL-3.0-or-later
// The record of files a pass has flushed: a file is clean only in the very
// state it was flushed in, and any change made after the flush is seen.

#include "engine/flushed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Puts a FlushedFiles record to the test on real files in a temporary folder. A file is written,
// the clock is let past its change time, the file is flushed and recorded through a descriptor,
// and its lstat state is then put to clean() before and after one change. The wait has to come
// before the flush: a change made within the same clock tick could carry the same change time and
// go unseen.
struct stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Waits until the clock that stamps files has left the tick of `path`'s last
// change, as a flush some time after a copy finds it.
void waitPastTheLastChange(const fs::path& path) {
  const struct stat info = statOf(path);
  // A thousand sleeps of a millisecond bound the wait, so a clock that stands still fails the test
  // instead of hanging it.
  for (int tries = 0; tries < 1000; ++tries) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Pairs compare seconds first, then nanoseconds, and must be strictly later: for a change at
    // 10 s 500 ns, a clock at 10 s 500 ns waits on and one at 11 s 0 ns ends the wait.
    if (std::pair(now.tv_sec, now.tv_nsec) > std::pair(info.st_ctim.tv_sec, info.st_ctim.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the clock did not move past " << path << "'s change time";
}

// Flushes `path` and records it, as the engine does: the state measured on
// the descriptor before the flush.
void flushAndRecord(FlushedFiles& record, const fs::path& path) {
  // Opening for reading is enough for fsync and also works on a folder, which the second test
  // flushes.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0) << path;
  struct stat info {};
  // Measured before fsync, so a write that lands during the flush leaves the file in a state other
  // than the recorded one.
  ASSERT_EQ(::fstat(descriptor, &info), 0);
  ASSERT_EQ(::fsync(descriptor), 0);
  record.flushed(info);
  ::close(descriptor);
}

// Without extra flags the bytes outside the written range stay as they are; O_TRUNC empties the
// file first. Offset 16 is the end of the 16-byte payload, so writing there appends.
void writeAt(const fs::path& path, const std::string& bytes, off_t offset, int flags = 0) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  ASSERT_GE(descriptor, 0) << path;
  ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), offset),
            static_cast<ssize_t>(bytes.size()));
  ::close(descriptor);
}

TEST(FlushedFiles, AFileIsCleanOnlyInTheStateItWasFlushedIn) {
  struct Row {
    std::string change;
    std::function<void(const fs::path&)> make;
    bool clean;
  };
  const std::vector<Row> table = {
      {"nothing", [](const fs::path&) {}, true},
      {"read again", [](const fs::path& file) { (void)readFile(file); }, true},
      {"the same bytes written over it", [](const fs::path& file) { writeAt(file, "0123", 0); },
       false},
      {"one byte written in the middle", [](const fs::path& file) { writeAt(file, "x", 5); },
       false},
      {"a byte appended", [](const fs::path& file) { writeAt(file, "!", 16); }, false},
      {"emptied and written again",
       [](const fs::path& file) { writeAt(file, "0123456789abcdef", 0, O_TRUNC); }, false},
      {"its times set back to what they were",
       [](const fs::path& file) {
         // Setting the times stamps a new change time that no caller can choose, so this row
         // leaves the change time to give the file away.
         const struct stat info = statOf(file);
         const timespec times[2] = {info.st_atim, info.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       false},
      {"its mode changed", [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0640), 0); },
       false},
      {"replaced by another file of the same bytes",
       [](const fs::path& file) {
         // The rename puts another inode under the old name, with the same size and bytes.
         writeFile(file.string() + ".new", "0123456789abcdef");
         fs::rename(file.string() + ".new", file);
       },
       false},
  };
  for (const auto& [change, make, clean] : table) {
    SCOPED_TRACE(change);
    const TempDir temp;
    const fs::path file = temp.path() / "payload.bin";
    writeFile(file, "0123456789abcdef");
    waitPastTheLastChange(file);
    FlushedFiles record;
    flushAndRecord(record, file);
    // Shows that the record held before the change, so a later false is due to the change alone.
    ASSERT_TRUE(record.clean(statOf(file))) << "just flushed";

    make(file);
    EXPECT_EQ(record.clean(statOf(file)), clean);
  }
}

// A rename of the engine's own stamps a new change time and pushes nothing:
// a flushed file stays clean under its new name, unless anything else about
// it changed since its flush.
TEST(FlushedFiles, AFileRenamedAfterItsFlushStaysCleanUnlessItChanged) {
  struct Row {
    std::string what;
    bool flushed;
    std::function<void(const fs::path&)> beforeTheRename;
    std::function<void(const fs::path&)> afterTheRename;
    bool clean;
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Row> table = {
      {"renamed alone", true, nothing, nothing, true},
      {"never flushed", false, nothing, nothing, false},
      {"written between its flush and the rename", true,
       [](const fs::path& file) { writeAt(file, "x", 5); }, nothing, false},
      {"written after the rename", true, nothing,
       [](const fs::path& file) { writeAt(file, "!", 16); }, false},
  };
  for (const auto& [what, flushed, beforeTheRename, afterTheRename, clean] : table) {
    SCOPED_TRACE(what);
    const TempDir temp;
    const fs::path staged = temp.path() / "payload";
    const fs::path published = temp.path() / "report.pdf";
    writeFile(staged, "0123456789abcdef");
    waitPastTheLastChange(staged);
    FlushedFiles record;
    if (flushed) {
      flushAndRecord(record, staged);
    }
    beforeTheRename(staged);
    const struct stat before = statOf(staged);
    waitPastTheLastChange(staged);  // the rename's change time is another
    fs::rename(staged, published);
    const struct stat after = statOf(published);
    ASSERT_FALSE(record.clean(after)) << "the change time moved";
    record.renamed(before, after);
    afterTheRename(published);
    EXPECT_EQ(record.clean(statOf(published)), clean);
  }

  // Another file under the name the rename gave: not the flushed one.
  const TempDir temp;
  const fs::path staged = temp.path() / "payload";
  writeFile(staged, "0123456789abcdef");
  writeFile(temp.path() / "other", "0123456789abcdef");
  waitPastTheLastChange(staged);
  FlushedFiles record;
  flushAndRecord(record, staged);
  record.renamed(statOf(staged), statOf(temp.path() / "other"));
  EXPECT_FALSE(record.clean(statOf(temp.path() / "other")));
  EXPECT_TRUE(record.clean(statOf(staged)));
}

TEST(FlushedFiles, OnlyFilesItFlushedAndOnlyUntilItForgets) {
  const TempDir temp;
  const fs::path flushed = temp.path() / "flushed";
  const fs::path other = temp.path() / "other";
  const fs::path folder = temp.path() / "folder";
  writeFile(flushed, "a");
  writeFile(other, "a");
  fs::create_directory(folder);
  waitPastTheLastChange(flushed);
  waitPastTheLastChange(folder);

  FlushedFiles record;
  flushAndRecord(record, flushed);
  // The folder is recorded just like the file, yet must not count as clean below.
  flushAndRecord(record, folder);
  EXPECT_TRUE(record.clean(statOf(flushed)));
  EXPECT_FALSE(record.clean(statOf(other))) << "never flushed";
  EXPECT_FALSE(record.clean(statOf(folder))) << "a folder's entries are not its times";

  record.forget();
  EXPECT_FALSE(record.clean(statOf(flushed))) << "a new pass flushes again";
}

}  // namespace
}  // namespace larkferry::test
