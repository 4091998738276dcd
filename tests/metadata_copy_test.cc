// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/metadata_copy.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/entry_metadata.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::patternBytes;
using test::readFile;
using test::writeFile;

// Owns one open descriptor and closes it at the end of the scope, also when a copy throws.
class Fd {
 public:
  // errno is read in the throw itself, before another call can change it. A constructor that
  // throws runs no destructor, so a negative descriptor is never passed to close.
  explicit Fd(int fd) : fd_(fd) {
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "open");
    }
  }
  // Two owners would close the same number twice, and the second close could hit a descriptor
  // opened in between. Deleting the copies also leaves the class without moves, so helpers can
  // return an Fd only as a fresh temporary that is built in place.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd openForReading(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// O_EXCL makes this throw if the file already exists, so a test starts with a new, empty target. A
// test that copies to the same name twice has to remove the first target.
Fd createForWriting(const fs::path& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// Checks what every caller relies on: values only grow and end at the size.
void expectProgressUpTo(const std::vector<std::int64_t>& calls, std::int64_t size) {
  // A repeated value fails too: for the calls 1, 3, 3 the comparison at i = 2 is 3 < 3. Starting
  // at 1 keeps i - 1 in range and skips the loop for zero or one call.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LT(calls[i - 1], calls[i]) << "call " << i;
  }
  if (size == 0) {
    // Copying nothing must report nothing, not even a single 0.
    EXPECT_TRUE(calls.empty());
  } else {
    // The assertion leaves this function when there were no calls, since back() on an empty vector
    // is undefined. The calling test goes on.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), size);
  }
}

using CopyFunction = void (*)(int, int, const ByteProgress&);

// One run of DataCopy: the function under test and the size of the source in bytes. The label
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct DataCase {
  const char* label;
  CopyFunction copy;
  std::size_t size;
};

// GoogleTest finds this by argument-dependent lookup and shows the label instead of the raw bytes
// of the struct.
void PrintTo(const DataCase& c, std::ostream* out) {
  *out << c.label;
}

class DataCopy : public testing::TestWithParam<DataCase> {};

TEST_P(DataCopy, CopiesEveryByteWithProgress) {
  const DataCase& c = GetParam();
  test::TempDir dir;
  const std::string bytes = patternBytes(c.size);
  writeFile(dir.path() / "source", bytes);
  std::vector<std::int64_t> calls;
  {
    Fd source = openForReading(dir.path() / "source");
    Fd target = createForWriting(dir.path() / "target");
    c.copy(source.get(), target.get(), [&](std::int64_t done) { calls.push_back(done); });
  }
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of content when the files
  // differ.
  EXPECT_TRUE(readFile(dir.path() / "target") == bytes);
  expectProgressUpTo(calls, static_cast<std::int64_t>(c.size));
}

// Sizes around the 4 MiB chunk, and for read/write around its first, 64 KiB
// read, where off-by-one errors would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataCopy,
    testing::Values(DataCase{"KernelEmpty", &copyData, 0}, DataCase{"KernelOneByte", &copyData, 1},
                    DataCase{"KernelOneChunk", &copyData, 4 << 20},
                    DataCase{"KernelSeveralChunks", &copyData, (9 << 20) + 123},
                    DataCase{"ReadWriteEmpty", &copyDataByReadWrite, 0},
                    DataCase{"ReadWriteOneByte", &copyDataByReadWrite, 1},
                    DataCase{"ReadWriteFirstReadFull", &copyDataByReadWrite, 64 << 10},
                    DataCase{"ReadWriteFirstReadAndOneByte", &copyDataByReadWrite, (64 << 10) + 1},
                    DataCase{"ReadWriteOneChunk", &copyDataByReadWrite, 4 << 20},
                    DataCase{"ReadWriteSeveralChunks", &copyDataByReadWrite, (9 << 20) + 123}),
    [](const testing::TestParamInfo<DataCase>& testCase) {
      return std::string(testCase.param.label);
    });

// Source and target start at different offsets, 1000 and 6. The target must end as the 6 bytes of
// the prefix followed by 5242880 - 1000 = 5241880 bytes; a copy that started at offset 0 on either
// side would repeat the head of the source or overwrite the prefix.
TEST(CopyData, ContinuesFromBothCurrentOffsets) {
  for (CopyFunction copy : {&copyData, &copyDataByReadWrite}) {
    test::TempDir dir;
    const std::string bytes = patternBytes(5 << 20);
    writeFile(dir.path() / "source", bytes);
    writeFile(dir.path() / "target", "prefix");
    {
      Fd source = openForReading(dir.path() / "source");
      // Opened without O_TRUNC, which would drop the prefix, and without O_APPEND, which
      // copy_file_range rejects.
      Fd target(::open((dir.path() / "target").c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::lseek(source.get(), 1000, SEEK_SET), 1000);
      ASSERT_EQ(::lseek(target.get(), 0, SEEK_END), 6);
      copy(source.get(), target.get(), {});
    }
    EXPECT_TRUE(readFile(dir.path() / "target") == "prefix" + bytes.substr(1000));
  }
}

// copy_file_range refuses a pipe, so this runs the read/write path that
// shares and other file systems need.
TEST(CopyData, FallsBackToReadWriteIntoAPipe) {
  test::TempDir dir;
  const std::string bytes = patternBytes((6 << 20) + 7);
  writeFile(dir.path() / "source", bytes);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Declared before the thread, as is the received string, so that both outlive it: locals are
  // destroyed in reverse order, and the jthread joins first.
  Fd readEnd(ends[0]);
  std::string received;
  // A jthread, so that a failing copy (which closes the write end) still joins.
  std::jthread reader([&] {
    char buffer[65536];
    ssize_t got;
    // A pipe holds far less than these 6 MiB, so the data must be drained while the copy runs or
    // its write would block for good. read returns 0 only once the write end is closed, which ends
    // the loop; an error ends it as well.
    while ((got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  std::vector<std::int64_t> calls;
  {
    Fd writeEnd(ends[1]);
    Fd source = openForReading(dir.path() / "source");
    copyData(source.get(), writeEnd.get(), [&](std::int64_t done) { calls.push_back(done); });
  }
  // The write end is closed by now, so this returns. It must come before received is looked at, as
  // the thread appends to that string until it ends.
  reader.join();
  EXPECT_TRUE(received == bytes);
  expectProgressUpTo(calls, static_cast<std::int64_t>(bytes.size()));
}

// Between two file systems copy_file_range answers EXDEV (as it does between
// the local disk and a share).
TEST(CopyData, CopiesAcrossFileSystems) {
  const fs::path other = "/dev/shm";
  struct stat otherStat {};
  struct stat tmpStat {};
  test::TempDir dir;
  // The parts run in order, so the device numbers are compared only after both stat calls have
  // succeeded. With equal numbers both folders lie on one file system, and the copy would not
  // cross a boundary.
  if (::stat(other.c_str(), &otherStat) != 0 || ::access(other.c_str(), W_OK) != 0 ||
      (::stat(dir.path().c_str(), &tmpStat) == 0 && tmpStat.st_dev == otherStat.st_dev)) {
    GTEST_SKIP() << "no second writable file system at " << other;
  }
  test::TempDir otherDir(other);
  const std::string bytes = patternBytes((5 << 20) + 3);
  writeFile(dir.path() / "source", bytes);
  {
    Fd source = openForReading(dir.path() / "source");
    Fd target = createForWriting(otherDir.path() / "target");
    copyData(source.get(), target.get(), {});
  }
  EXPECT_TRUE(readFile(otherDir.path() / "target") == bytes);
}

// Writes to /dev/full fail with ENOSPC while the source stays readable, so the target is the only
// possible cause. ADD_FAILURE rather than FAIL lets the loop go on to the second copy function.
TEST(CopyData, FailedWriteIsReportedAgainstTheTarget) {
  for (CopyFunction copy : {&copyData, &copyDataByReadWrite}) {
    test::TempDir dir;
    writeFile(dir.path() / "source", patternBytes(100000));
    Fd source = openForReading(dir.path() / "source");
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    try {
      copy(source.get(), full.get(), {});
      ADD_FAILURE() << "copied into a full device";
    } catch (const SourceReadError& error) {
      ADD_FAILURE() << "blamed the source: " << error.what();
    } catch (const std::system_error& error) {
      // Comparing with an errc matches by meaning, so the code may be in the generic or the system
      // category.
      EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
  }
}

// How many bytes of `path` are in the page cache.
std::size_t cachedBytes(const fs::path& path) {
  // Mapping the file loads none of its pages, so the measurement does not change what it counts.
  // An empty file cannot be mapped and ends in the mmap error.
  const Fd file = openForReading(path);
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0);
  if (mapped == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "mmap");
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // mincore writes one byte for each page, and a partly filled last page counts. With 4096-byte
  // pages, a file of 4097 bytes gives (4097 + 4095) / 4096 = 2 entries.
  std::vector<unsigned char> resident((size + page - 1) / page);
  const int status = ::mincore(mapped, size, resident.data());
  // Saved before munmap, which may overwrite errno.
  const int error = errno;
  ::munmap(mapped, size);
  if (status != 0) {
    throw std::system_error(error, std::generic_category(), "mincore");
  }
  // Only the lowest bit of each entry is defined, so the others are masked off. The result is in
  // whole pages and can exceed the file's size.
  return page * static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                       [](unsigned char in) { return in & 1; }));
}

// Left to the kernel, a copy of 40 MiB stays in the cache whole until it is
// flushed and dropped, as pages being written cannot be dropped; a large file
// would fill memory with its own copy.
TEST(CopyData, KeepsAtMostTwoChunksOfTheTargetInTheCache) {
  test::TempDir dir;
  struct statfs where {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
  if (where.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "the temporary folder is in memory, where nothing is written back";
  }
  const std::string bytes = patternBytes(40 << 20);
  writeFile(dir.path() / "source", bytes);
  for (CopyFunction copy : {&copyData, &copyDataByReadWrite}) {
    SCOPED_TRACE(copy == &copyData ? "copyData" : "copyDataByReadWrite");
    // createForWriting refuses an existing file, so the second round needs the first target gone.
    // In the first round there is nothing to remove, which is no error.
    fs::remove(dir.path() / "target");
    {
      Fd source = openForReading(dir.path() / "source");
      Fd target = createForWriting(dir.path() / "target");
      copy(source.get(), target.get(), {});
    }
    // Measured before readFile below, which would bring the whole target back into the cache. The
    // limit of 8 MiB is two chunks of 4 MiB, while the file is ten chunks long.
    EXPECT_LE(cachedBytes(dir.path() / "target"), std::size_t{8} << 20);
    EXPECT_TRUE(readFile(dir.path() / "target") == bytes);
  }
}

// A folder can be opened for reading, but read on it fails with EISDIR, so the failure comes from
// the source and before a byte is written. An error of another type is not caught here and fails
// the test.
TEST(CopyData, FailedReadIsReportedAgainstTheSource) {
  test::TempDir dir;
  Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd target = createForWriting(dir.path() / "target");
  try {
    copyDataByReadWrite(folder.get(), target.get(), {});
    FAIL() << "read a folder as data";
  } catch (const SourceReadError& error) {
    EXPECT_EQ(error.code(), std::errc::is_a_directory) << error.what();
  }
}

// The two times differ in both seconds and nanoseconds, so swapped values show. The nanoseconds
// use all nine digits, so a copy that rounds to microseconds shows too.
constexpr timespec kAccessTime{1000000000, 111111111};
constexpr timespec kModificationTime{1234567890, 123456789};

void expectTimes(const fs::path& path) {
  struct stat st {};
  // lstat looks at a link itself, so the same check serves links and files, and it leaves the
  // access time alone.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, kAccessTime.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, kAccessTime.tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, kModificationTime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, kModificationTime.tv_nsec);
}

// Root may give entries away; anyone else copies to their own ids.
uid_t someOwner() {
  // chown stores a number as it is, so 1234 needs no account. A target created by root belongs to
  // user 0, so the copy has to change it.
  return ::geteuid() == 0 ? 1234 : ::geteuid();
}
gid_t someGroup() {
  // The user id decides here as well, because the right to give entries away belongs to the user.
  // Both ids thus switch together.
  return ::geteuid() == 0 ? 5678 : ::getegid();
}

void setXattr(const fs::path& path, const std::string& name, const std::string& value) {
  // Passing the size keeps null bytes inside a value and allows an empty one. The flags of 0
  // create the attribute or replace it.
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// The source's owner either differs from the target's, which must then be
// given away, or is the one the target was created with.
struct OwnerCase {
  const char* label;
  // Functions rather than numbers, so that the ids are asked for when the test runs. A lambda
  // without captures converts to such a pointer.
  uid_t (*uid)();
  gid_t (*gid)();
};

void PrintTo(const OwnerCase& c, std::ostream* out) {
  *out << c.label;
}

std::string ownerCaseName(const testing::TestParamInfo<OwnerCase>& c) {
  return c.param.label;
}

class CopyMetadataOwner : public testing::TestWithParam<OwnerCase> {};

TEST_P(CopyMetadataOwner, CarriesModeOwnerAttributesAclAndTimesOfAFile) {
  test::TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "target";
  writeFile(source, "data");
  setXattr(source, "user.origin", std::string("binary\0value", 12));
  setXattr(source, "user.empty", "");
  test::setAccessAcl(source, "u::rwx,u:4321:r--,g::r-x,m::r-x,o::---");
  ASSERT_EQ(::chown(source.c_str(), GetParam().uid(), GetParam().gid()), 0);
  // Set-id bits too: they survive only if the owner is set before the mode.
  ASSERT_EQ(::chmod(source.c_str(), 06750), 0);
  test::setTimes(source, kAccessTime, kModificationTime);
  writeFile(target, "data");

  {
    Fd input = openForReading(source);
    Fd output(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    copyMetadata(input.get(), output.get());
  }

  expectTimes(target);  // before reading either file moves an access time
  EXPECT_EQ(test::readEntryMetadata(target), test::readEntryMetadata(source));
  EXPECT_EQ(test::readEntryMetadata(target).permissions, 06750u);
  EXPECT_EQ(test::readEntryMetadata(target).uid, GetParam().uid());
  EXPECT_EQ(test::readEntryMetadata(target).xattrs.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyMetadataOwner,
                         testing::Values(OwnerCase{"GivenAway", &someOwner, &someGroup},
                                         OwnerCase{"TheTargetsOwn", [] { return ::geteuid(); },
                                                   [] { return ::getegid(); }}),
                         ownerCaseName);

// For a caller that sets the times by name once the target is closed:
// everything else arrives, and the target keeps the times it had.
TEST(CopyMetadata, ExceptTimesLeavesTheTargetsTimesAndCarriesTheRest) {
  test::TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "target";
  writeFile(source, "data");
  setXattr(source, "user.origin", "somewhere");
  ASSERT_EQ(::chown(source.c_str(), someOwner(), someGroup()), 0);
  ASSERT_EQ(::chmod(source.c_str(), 02751), 0);
  test::setTimes(source, kAccessTime, kModificationTime);
  writeFile(target, "data");
  const timespec targetTimes[2] = {{1500000000, 5}, {1600000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), targetTimes, 0), 0);

  {
    Fd input = openForReading(source);
    Fd output(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    copyMetadataExceptTimes(input.get(), output.get());
  }

  test::EntryMetadata expected = test::readEntryMetadata(source);
  expected.mtimeSeconds = targetTimes[1].tv_sec;
  expected.mtimeNanoseconds = targetTimes[1].tv_nsec;
  EXPECT_EQ(test::readEntryMetadata(target), expected);
}

TEST(CopyMetadata, CarriesTheDefaultAclOfAFolder) {
  test::TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "target";
  fs::create_directory(source);
  fs::create_directory(target);
  test::setDefaultAcl(source, "u::rwx,u:4321:rwx,g::r-x,m::rwx,o::---");
  setXattr(source, "user.tag", "folder");
  ASSERT_EQ(::chmod(source.c_str(), 01755), 0);
  test::setTimes(source, kAccessTime, kModificationTime);

  {
    Fd input(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd output(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    copyMetadata(input.get(), output.get());
  }

  expectTimes(target);
  EXPECT_EQ(test::readEntryMetadata(target), test::readEntryMetadata(source));
  EXPECT_NE(test::readEntryMetadata(target).defaultAcl, "");
}

// A share's folder may hand its default ACL down to what is created in it; the
// copy must still end up with the source's permissions, not the inherited ones.
TEST(CopyMetadata, ReplacesAclsInheritedFromTheTargetsParent) {
  test::TempDir dir;
  const fs::path inheriting = dir.path() / "inheriting";
  fs::create_directory(inheriting);
  // Must precede the creation of the targets, as a default ACL is applied only to entries created
  // after it is set.
  test::setDefaultAcl(inheriting, "u::rwx,u:4321:rwx,g::rwx,m::rwx,o::---");
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    const fs::path source = dir.path() / (folder ? "plain-folder" : "plain-file");
    const fs::path target = inheriting / (folder ? "folder" : "file");
    if (folder) {
      fs::create_directory(source);
      fs::create_directory(target);
    } else {
      writeFile(source, "data");
      // Mode 0600 narrows the inherited mask to nothing, but the entry for user 4321 stays, so the
      // ACL is still an extended one. The descriptor closes at the end of this branch.
      Fd created = createForWriting(target);
    }
    ASSERT_EQ(::chmod(source.c_str(), 0754), 0);
    // The result is 1 for an extended access ACL or a default ACL, 0 for neither and -1 on
    // failure. Comparing with 1 also stops the test if the question itself failed.
    ASSERT_EQ(::acl_extended_file(target.c_str()), 1) << "nothing was inherited";

    {
      Fd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
      Fd output(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
      copyMetadata(input.get(), output.get());
    }

    // For the folder this covers the inherited default ACL too, which must be gone as well.
    EXPECT_EQ(::acl_extended_file(target.c_str()), 0);
    EXPECT_EQ(test::readEntryMetadata(target).permissions, 0754u);
  }
}

TEST(CopyMetadata, OtherFailuresThrow) {
  test::TempDir dir;
  writeFile(dir.path() / "source", "data");
  writeFile(dir.path() / "target", "data");
  Fd source = openForReading(dir.path() / "source");
  // A path-only descriptor cannot have its owner or mode changed: EBADF, which
  // is no "not supported" and must not be skipped.
  Fd target(::open((dir.path() / "target").c_str(), O_PATH | O_CLOEXEC));
  try {
    copyMetadata(source.get(), target.get());
    FAIL() << "skipped a real failure";
  } catch (const SourceReadError& error) {
    FAIL() << "blamed the source: " << error.what();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::bad_file_descriptor) << error.what();
  }
}

// Sets the immutable flag on a file for as long as it lives, so that the
// temporary folder can still be removed.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A refusal is not reported here. Callers ask isImmutable, which reads the flag back and also
    // answers false if the file system has no such flags.
    setImmutable(true);
  }
  // Runs while fd_ is still open, since members are destroyed after this body. An object declared
  // after its TempDir is destroyed first, so the flag is off before the folder is removed.
  ~ImmutableFile() { setImmutable(false); }
  bool isImmutable() const {
    int flags = 0;
    return ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
  }

 private:
  void setImmutable(bool on) {
    // Reads the flags first and changes one bit, so that the file's other flags stay as they were.
    // If they cannot be read, nothing is written.
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags);
    }
  }

  Fd fd_;
};

// An immutable target refuses the extended attributes with EPERM, which is
// no "not supported" and must fail the copy (a refused owner is skipped).
TEST(CopyMetadata, RefusedAttributesThrow) {
  test::TempDir dir;
  writeFile(dir.path() / "source", "data");
  setXattr(dir.path() / "source", "user.origin", "somewhere");
  writeFile(dir.path() / "target", "data");
  Fd source = openForReading(dir.path() / "source");
  Fd target = openForReading(dir.path() / "target");
  ImmutableFile immutable(dir.path() / "target");
  if (!immutable.isImmutable()) {
    GTEST_SKIP() << "cannot make files immutable here";
  }
  try {
    copyMetadata(source.get(), target.get());
    FAIL() << "skipped a real failure";
  } catch (const SourceReadError& error) {
    FAIL() << "blamed the source: " << error.what();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted) << error.what();
    // Other changes to an immutable file fail with EPERM too, so the code alone does not show
    // which step failed. The message must name the attributes.
    EXPECT_NE(std::string(error.what()).find("extended attributes"), std::string::npos)
        << error.what();
  }
}

TEST(CopyLinkMetadata, CarriesOwnerAndTimesWithoutFollowing) {
  test::TempDir dir;
  writeFile(dir.path() / "pointed-to", "data");
  const fs::path source = dir.path() / "source-link";
  const fs::path target = dir.path() / "target-link";
  fs::create_symlink("pointed-to", source);
  fs::create_symlink("pointed-to", target);
  ASSERT_EQ(::lchown(source.c_str(), someOwner(), someGroup()), 0);
  test::setTimes(source, kAccessTime, kModificationTime);
  const test::EntryMetadata pointedToBefore = test::readEntryMetadata(dir.path() / "pointed-to");

  copyLinkMetadata(source, target);

  expectTimes(target);
  EXPECT_EQ(test::readEntryMetadata(target).uid, someOwner());
  EXPECT_EQ(test::readEntryMetadata(target).gid, someGroup());
  EXPECT_EQ(test::readEntryMetadata(dir.path() / "pointed-to"), pointedToBefore);
}

TEST(CopyLinkMetadata, MissingSourceIsASourceError) {
  test::TempDir dir;
  // A link may point to nothing, as the copy works on the link itself. The target exists, so the
  // missing source is the only reason to fail.
  fs::create_symlink("anything", dir.path() / "target-link");
  EXPECT_THROW(copyLinkMetadata(dir.path() / "gone", dir.path() / "target-link"), SourceReadError);
}

}  // namespace
}  // namespace larkferry
