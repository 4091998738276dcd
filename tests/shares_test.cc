// SPDX-License-Identifier: GPL-3.0-or-later
// The behaviour of the two loopback shares that the engine is built around,
// measured with plain system calls. When one of these fails, the engine's
// assumptions about real shares need revisiting, not just this test.

#include "support/shares.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "support/files.h"

namespace larkferry::test {
namespace {

constexpr long kFuseSuperMagic = 0x65735546;

std::string errnoName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// A name no other run or test has used, so leftovers never collide.
std::string uniqueName(const std::string& stem) {
  static int counter = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
                     "-" + test->name();
  for (char& c : name) {
    if (c == '/')
      c = '_';
  }
  return name;
}

// Creates `path`, which must not exist yet, by plain system calls: an error
// the share reports only when the file is closed fails the test.
void createNewFile(const std::filesystem::path& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "open " + path.string());
  for (size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    throw std::system_error(errno, std::generic_category(), "close " + path.string());
  }
}

// Removes the named entries when the test ends, whatever happened.
class Cleanup {
 public:
  ~Cleanup() {
    for (const std::filesystem::path& path : paths_)
      ::unlink(path.c_str());
  }
  const std::filesystem::path& add(const std::filesystem::path& path) {
    return *paths_.insert(path).first;
  }

 private:
  std::set<std::filesystem::path> paths_;
};

// Puts a share back when a test that unmounted it ends early, so later tests
// find it mounted.
class Remount {
 public:
  explicit Remount(void (*mount)()) : mount_(mount) {}
  ~Remount() {
    if (mount_ == nullptr)
      return;
    try {
      mount_();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "could not mount the share again: " << e.what();
    }
  }
  void disarm() { mount_ = nullptr; }

 private:
  void (*mount_)();
};

bool isMountPoint(const std::filesystem::path& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == path.string())
      return true;
  }
  return false;
}

std::string shareParamName(const ::testing::TestParamInfo<Share>& info) {
  return info.param == Share::kSmb ? "Smb" : "Sshfs";
}

class ShareFacts : public ::testing::TestWithParam<Share> {};

TEST_P(ShareFacts, WrittenFileReadsBackThroughShareAndFromServer) {
  LARKFERRY_REQUIRE_SHARE(folder, GetParam());
  std::string contents(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<char>(i * 131 + i / 7);
  Cleanup cleanup;
  const std::string name = uniqueName("payload");
  const std::filesystem::path path = cleanup.add(folder / name);

  createNewFile(path, contents);

  EXPECT_EQ(readFile(path), contents);
  const std::optional<std::filesystem::path> server = shareServerFolder(GetParam());
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(readFile(*server / name), contents) << "the server holds other bytes than were written";
}

// The kernel itself refuses an exclusive rename onto a name its lookup finds
// taken, before the file system sees the call: EEXIST on both shares, and the
// file under that name is untouched.
TEST_P(ShareFacts, ExclusiveRenameOntoTakenNameFailsWithEexist) {
  LARKFERRY_REQUIRE_SHARE(folder, GetParam());
  Cleanup cleanup;
  const std::filesystem::path source = cleanup.add(folder / uniqueName("incoming"));
  const std::filesystem::path taken = cleanup.add(folder / uniqueName("taken"));
  createNewFile(source, "new contents");
  createNewFile(taken, "earlier contents");

  const int result =
      ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, taken.c_str(), RENAME_NOREPLACE);
  const int error = errno;

  EXPECT_EQ(result, -1);
  EXPECT_EQ(errnoName(error), errnoName(EEXIST));
  EXPECT_EQ(readFile(taken), "earlier contents");
  EXPECT_EQ(readFile(source), "new contents");
}

// Onto a free name the flag reaches the file system: GVFS/SMB honours it and
// moves the file, so the engine publishes by exclusive rename there; sshfs
// refuses the flag with EINVAL, which sends the engine to its copy publication.
TEST_P(ShareFacts, ExclusiveRenameOntoFreeName) {
  LARKFERRY_REQUIRE_SHARE(folder, GetParam());
  Cleanup cleanup;
  const std::filesystem::path source = cleanup.add(folder / uniqueName("incoming"));
  const std::filesystem::path free = cleanup.add(folder / uniqueName("free"));
  createNewFile(source, "new contents");

  const int result =
      ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, free.c_str(), RENAME_NOREPLACE);
  const int error = result == 0 ? 0 : errno;

  if (GetParam() == Share::kSmb) {
    EXPECT_EQ(result, 0) << errnoName(error);
    EXPECT_EQ(readFile(free), "new contents");
  } else {
    EXPECT_EQ(errnoName(error), errnoName(EINVAL));
    EXPECT_EQ(readFile(source), "new contents");
    EXPECT_FALSE(std::filesystem::exists(free));
  }
}

// A share that cannot hold a link makes the copy of a link fail: GVFS/SMB is one.
TEST_P(ShareFacts, SymbolicLinkCreation) {
  LARKFERRY_REQUIRE_SHARE(folder, GetParam());
  Cleanup cleanup;
  const std::filesystem::path link = cleanup.add(folder / uniqueName("link"));

  const int result = ::symlink("some/target", link.c_str());
  const int error = result == 0 ? 0 : errno;

  if (GetParam() == Share::kSmb) {
    EXPECT_EQ(errnoName(error), errnoName(EOPNOTSUPP));
    struct stat info;
    EXPECT_NE(::lstat(link.c_str(), &info), 0) << "nothing may be left behind";
  } else {
    ASSERT_EQ(result, 0) << errnoName(error);
    char target[64] = {};
    EXPECT_EQ(::readlink(link.c_str(), target, sizeof target - 1), 11);
    EXPECT_STREQ(target, "some/target");
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, ShareFacts, ::testing::Values(Share::kSmb, Share::kSshfs),
                         shareParamName);

// An unmounted GVFS share is a folder that is gone: statfs fails with ENOENT.
// After the remount the same folder serves the same files again (a fresh mount
// may answer EIO for about a second; the check below retries through it).
TEST(SmbShare, UnmountRemovesShareFolderAndRemountRestoresIt) {
  LARKFERRY_REQUIRE_SHARE(folder, Share::kSmb);
  Cleanup cleanup;
  const std::filesystem::path kept = cleanup.add(folder / uniqueName("kept"));
  createNewFile(kept, "survives the remount");

  ASSERT_NO_THROW(unmountSmbShare());
  Remount remount(mountSmbShare);

  struct statfs info;
  EXPECT_EQ(::statfs(folder.c_str(), &info), -1);
  EXPECT_EQ(errnoName(errno), errnoName(ENOENT));

  ASSERT_NO_THROW(mountSmbShare());
  remount.disarm();

  int result = -1;
  int error = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    result = ::statfs(folder.c_str(), &info);
    error = result == 0 ? 0 : errno;
    if (result == 0 || error != EIO)
      break;
    ::usleep(100 * 1000);
  }
  ASSERT_EQ(result, 0) << errnoName(error);
  EXPECT_EQ(info.f_type, kFuseSuperMagic);
  EXPECT_EQ(readFile(kept), "survives the remount");
}

// A lazily unmounted sshfs leaves the local folder underneath at the mount
// point: to a program it looks like the share was replaced by a local folder,
// and what is written there stays on this machine.
TEST(SshfsShare, LazyUnmountLeavesLocalFolderAtMountPoint) {
  LARKFERRY_REQUIRE_SHARE(folder, Share::kSshfs);
  const std::optional<std::filesystem::path> server = shareServerFolder(Share::kSshfs);
  ASSERT_TRUE(server.has_value());
  Cleanup cleanup;
  const std::string remote_name = uniqueName("remote");
  const std::filesystem::path remote = cleanup.add(folder / remote_name);
  createNewFile(remote, "on the server");
  ASSERT_TRUE(isMountPoint(folder));

  ASSERT_NO_THROW(unmountSshfs());
  Remount remount(mountSshfs);

  struct statfs info;
  ASSERT_EQ(::statfs(folder.c_str(), &info), 0) << errnoName(errno);
  EXPECT_NE(info.f_type, kFuseSuperMagic);
  EXPECT_FALSE(isMountPoint(folder));
  struct stat here, parent;
  ASSERT_EQ(::stat(folder.c_str(), &here), 0);
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &parent), 0);
  EXPECT_EQ(here.st_dev, parent.st_dev) << "the folder belongs to the local file system";
  EXPECT_FALSE(std::filesystem::exists(remote));
  const std::string local_name = uniqueName("local");
  {
    Cleanup local_cleanup;  // gone before the remount hides it
    createNewFile(local_cleanup.add(folder / local_name), "stays here");
    EXPECT_FALSE(std::filesystem::exists(*server / local_name));
  }

  ASSERT_NO_THROW(mountSshfs());
  remount.disarm();

  EXPECT_TRUE(isMountPoint(folder));
  EXPECT_EQ(readFile(remote), "on the server");
}

}  // namespace
}  // namespace larkferry::test
