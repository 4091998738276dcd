// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a descriptor a chunk ahead of its use, the digest of a file read
// from memory or not at all, and the helper threads that the overlapped
// manifests run on.

#include "platform/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sha256.h"
#include "platform/task_pool.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

constexpr std::size_t kChunk = 64 << 10;

// The whole file through ReadAhead, checking that no chunk is empty or too long.
std::string readAll(int descriptor, std::int64_t sizeHint, bool memoryFirst = false) {
  ReadAhead reader(descriptor, sizeHint, kChunk, memoryFirst);
  std::string bytes;
  for (;;) {
    const std::span<const unsigned char> chunk = reader.next();
    if (chunk.empty()) {
      break;
    }
    EXPECT_LE(chunk.size(), kChunk);
    bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  EXPECT_TRUE(reader.next().empty()) << "the end stays the end";
  return bytes;
}

class Descriptor {
 public:
  Descriptor(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), path);
    }
  }
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(ReadAhead, GivesEveryByteInOrderWhateverTheSizeAndTheHint) {
  const test::TempDir temp;
  struct Case {
    std::size_t size;
    std::int64_t hint;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1, 1},
      {4096, 4096},
      {kChunk - 1, kChunk - 1},
      {kChunk, kChunk},
      {kChunk + 1, kChunk + 1},
      {10 * kChunk + 7, 10 * kChunk + 7},
      // The file grew since it was measured, or shrank.
      {3 * kChunk, 100},
      {5000, 4 * kChunk},
  };
  struct Mode {
    int extraFlags;
    bool memoryFirst;
    const char* label;
  };
  for (const Mode mode : {Mode{0, false, "through the cache"}, Mode{O_DIRECT, false, "O_DIRECT"},
                          Mode{0, true, "memory first"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, hint " + std::to_string(c.hint) + ", " +
                   mode.label);
      const std::string path = (temp.path() / "file").string();
      const std::string bytes = test::patternBytes(c.size, static_cast<unsigned>(c.size));
      test::writeFile(path, bytes);
      const Descriptor file(path, O_RDONLY | mode.extraFlags);
      EXPECT_EQ(readAll(file.get(), c.hint, mode.memoryFirst), bytes);
    }
  }
}

int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) {
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

// A file in memory is read by the caller alone; where the cached bytes end,
// the helper takes over the rest, after the very byte the caller got last.
TEST(ReadAhead, ReadsMemoryOnTheCallerUntilTheCacheEnds) {
  const test::TempDir temp;
  const std::string path = (temp.path() / "file").string();
  const std::string bytes = test::patternBytes(40 * kChunk + 5);
  test::writeFile(path, bytes);
  const Descriptor file(path, O_RDONLY);
  ASSERT_EQ(::fsync(file.get()), 0);

  const auto read = [&] {
    ::lseek(file.get(), 0, SEEK_SET);
    ReadAhead reader(file.get(), static_cast<std::int64_t>(bytes.size()), kChunk, true);
    std::string got;
    int mostThreads = 0;
    for (std::span<const unsigned char> chunk; !(chunk = reader.next()).empty();) {
      got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      mostThreads = std::max(mostThreads, threadsOfThisProcess());
    }
    EXPECT_EQ(got, bytes);
    return mostThreads;
  };

  ASSERT_EQ(test::readFile(path), bytes);  // all of it in memory
  EXPECT_EQ(read(), threadsOfThisProcess()) << "a helper thread was started";

  // The file dropped from the cache from within a chunk on. A file system
  // whose pages stay (one in memory) shows nothing more here.
  ASSERT_EQ(::posix_fadvise(file.get(), 20 * kChunk + 12288, 0, POSIX_FADV_DONTNEED), 0);
  read();
}

// The first read from memory decides: a file in memory is hashed whole; one
// whose pages were dropped gives nothing and is left unread, for a helper to
// read from its start.
TEST(DigestCachedStream, HashesAFileInMemoryAndLeavesAnotherUnread) {
  const test::TempDir temp;
  const std::string path = (temp.path() / "file").string();
  const std::string bytes = test::patternBytes(16 << 10);
  const auto size = static_cast<std::int64_t>(bytes.size());
  test::writeFile(path, bytes);
  const Descriptor file(path, O_RDONLY);
  ASSERT_EQ(::fsync(file.get()), 0);
  ASSERT_EQ(test::readFile(path), bytes);  // all of it in memory

  const std::optional<StreamDigest> cached = digestCachedStream(file.get(), size, kChunk);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->count, size);
  EXPECT_EQ(cached->hex, sha256Hex(bytes));

  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  ASSERT_EQ(::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  if (const std::optional<StreamDigest> again = digestCachedStream(file.get(), size, kChunk)) {
    EXPECT_EQ(again->hex, sha256Hex(bytes));
    GTEST_SKIP() << "this file system keeps a file's pages in memory";
  }
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0) << "nothing was read";
  EXPECT_EQ(digestStream(file.get(), size, kChunk, false).hex, sha256Hex(bytes));
}

TEST(ReadAhead, ReportsAFailedReadWithItsErrno) {
  const test::TempDir temp;
  const Descriptor folder(temp.path().string(), O_RDONLY | O_DIRECTORY);
  ReadAhead reader(folder.get(), 0, kChunk);
  try {
    reader.next();
    FAIL() << "reading a folder succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
  }
}

// A descriptor left non-blocking whose read finds nothing yet (EAGAIN) is
// made blocking and read again: the bytes that come later are all given.
TEST(ReadAhead, WaitsForBytesOnADescriptorLeftNonBlocking) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const Descriptor readEnd(ends[0]);
  std::thread writer([writeEnd = ends[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(writeEnd, "late bytes", 10), 10);
    ::close(writeEnd);
  });
  std::string bytes;
  try {
    bytes = readAll(readEnd.get(), 10);
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  writer.join();
  EXPECT_EQ(bytes, "late bytes");
}

TEST(ReadAhead, CanBeLeftBeforeTheEnd) {
  const test::TempDir temp;
  const std::string path = (temp.path() / "file").string();
  test::writeFile(path, test::patternBytes(50 * kChunk));
  const Descriptor file(path, O_RDONLY);
  {
    ReadAhead reader(file.get(), 50 * kChunk, kChunk);
    EXPECT_EQ(reader.next().size(), kChunk);
    EXPECT_EQ(reader.next().size(), kChunk);
  }
  EXPECT_GT(::lseek(file.get(), 0, SEEK_CUR), 0) << "the descriptor is still the caller's";
}

TEST(TaskPool, RunsEveryTaskOnAtMostItsThreadsBeforeItEnds) {
  std::atomic<int> done{0};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  {
    TaskPool pool(3);
    for (int i = 0; i < 200; ++i) {
      pool.post([&] {
        const int now = ++running;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        ::usleep(100);
        --running;
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(mostAtOnce.load(), 3);
  EXPECT_GE(mostAtOnce.load(), 1);
}

}  // namespace
}  // namespace larkferry
