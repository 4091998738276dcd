// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/mount_table.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/resolved_path.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {

// Found by argument-dependent lookup, so it stays outside the unnamed namespace.
void PrintTo(const MountInfo& mount, std::ostream* out) {
  *out << "{mountPoint \"" << mount.mountPoint << "\", mountSource \"" << mount.mountSource
       << "\", fileSystem \"" << mount.fileSystem << "\", " << (mount.local ? "local" : "remote")
       << "}";
}

namespace {

namespace fs = std::filesystem;

// The kernel writes these four characters of a mount point as octal escapes.
std::string mountinfoEscaped(const std::string& path) {
  // Turns "/a b" into "/a\040b". The backslash is escaped too, or a folder whose name really
  // contains "\040" would be read back with a space. Working through the input once keeps the
  // added backslashes from being escaped again.
  std::string escaped;
  for (char c : path) {
    switch (c) {
      case ' ':
        escaped += "\\040";
        break;
      case '\t':
        escaped += "\\011";
        break;
      case '\n':
        escaped += "\\012";
        break;
      case '\\':
        escaped += "\\134";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" in "ba" gives "baa" and stops. The searched text must not
  // be empty, as it would be found at each position without end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing writes out what is still buffered, so the check comes after it. It covers a failed
  // open, write or close at once.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

// A desktop's table in miniature: @ROOT@ stands for the test's own folder, so
// that every mount point exists and statfs and realpath work on it.
constexpr char kMountinfo[] =
    R"(1 0 0:31 / / rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w
20 1 8:17 / @ROOT@/ext4 rw,relatime shared:1 - ext4 /dev/sdb1 rw
21 1 8:18 / @ROOT@/with\040space rw,relatime - ext4 /dev/sdb2 rw
22 1 0:32 / @ROOT@/nested rw - tmpfs tmpfs rw
23 22 8:19 / @ROOT@/nested/a rw - ext4 /dev/sdc1 rw
24 23 8:20 / @ROOT@/nested/a/b rw - xfs /dev/sdc2 rw
25 1 8:21 / @ROOT@/over rw - ext4 /dev/sdd1 rw
26 25 0:40 / @ROOT@/over rw - cifs //nas.local/top rw,vers=3.1.1
27 1 0:41 / @ROOT@/cifs rw - cifs //nas.local/media rw,vers=3.1.1
28 1 0:42 / @ROOT@/nfs rw - nfs4 nas.local:/export/media rw,vers=4.2
29 1 0:43 / @ROOT@/sshfs rw,nosuid,nodev - fuse.sshfs bob@127.0.0.1:/srv/share rw,user_id=0,group_id=0
30 1 0:44 / @ROOT@/gvfs rw,nosuid,nodev - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=0,group_id=0
31 1 0:45 / @ROOT@/kio rw,nosuid,nodev - fuse.kio-fuse kio-fuse rw,user_id=0,group_id=0
32 1 0:46 / @ROOT@/rclone rw,nosuid,nodev - fuse.rclone nas:media rw,user_id=0,group_id=0
)";

// One path and the mount it should lead to. The mount point in the expected value holds @ROOT@ as
// well and is replaced just before the comparison.
struct LookupCase {
  std::string name;
  std::string path;  // under @ROOT@, created as folders unless a link makes it
  MountInfo expected;
};

class MountTableTest : public ::testing::Test {
 protected:
  // A lookup resolves symbolic links, so the table must list resolved paths. If the temporary
  // folder were reached through a link, the mount points would otherwise not match.
  MountTableTest() : root_(fs::canonical(temp_.path())) {}

  // Inserts the folder's name unescaped, as paths and results hold plain text; only the table
  // itself is escaped.
  std::string rooted(const std::string& text) const {
    return replacedAll(text, "@ROOT@", root_.string());
  }

  // Writes `mountinfo` with @ROOT@ substituted and creates every mount point.
  fs::path writeTable(const std::string& mountinfo, const std::string& name = "mountinfo") {
    // Writing the same name again replaces the earlier table, while another name gives a test a
    // second one beside it.
    fs::path file = root_ / name;
    // Only the inserted folder is escaped. Names written in the table text must already be in the
    // kernel's form, as with\040space is.
    writeText(file, replacedAll(mountinfo, "@ROOT@", mountinfoEscaped(root_.string())));
    return file;
  }

  // Must stay ahead of root_, which is initialised from it; members are built in the order of
  // their declaration.
  test::TempDir temp_;
  fs::path root_;
};

MountInfo remote(std::string mountPoint, std::string source, std::string type) {
  return {std::move(mountPoint), std::move(source), std::move(type), false};
}
MountInfo local(std::string mountPoint, std::string source, std::string type) {
  return {std::move(mountPoint), std::move(source), std::move(type), true};
}

TEST_F(MountTableTest, FindsTheMountHoldingEachPath) {
  const std::string gvfs = "@ROOT@/gvfs/";
  const std::vector<LookupCase> cases = {
      {"local ext4", "@ROOT@/ext4/file", local("@ROOT@/ext4", "/dev/sdb1", "ext4")},
      {"escaped space", "@ROOT@/with space/inner", local("@ROOT@/with space", "/dev/sdb2", "ext4")},
      {"deepest of nested", "@ROOT@/nested/a/b/c", local("@ROOT@/nested/a/b", "/dev/sdc2", "xfs")},
      {"middle of nested", "@ROOT@/nested/a/x", local("@ROOT@/nested/a", "/dev/sdc1", "ext4")},
      {"shared text prefix is no parent", "@ROOT@/nested/ab",
       local("@ROOT@/nested", "tmpfs", "tmpfs")},
      {"over-mount: later line wins", "@ROOT@/over/x",
       remote("@ROOT@/over", "//nas.local/top", "smbfs")},
      {"cifs", "@ROOT@/cifs/Movies", remote("@ROOT@/cifs", "//nas.local/media", "smbfs")},
      {"cifs mount point itself", "@ROOT@/cifs",
       remote("@ROOT@/cifs", "//nas.local/media", "smbfs")},
      {"nfs4", "@ROOT@/nfs/x", remote("@ROOT@/nfs", "nas.local:/export/media", "nfs")},
      {"sshfs", "@ROOT@/sshfs/x", remote("@ROOT@/sshfs", "bob@127.0.0.1:/srv/share", "sshfs")},
      {"outside every listed mount", "@ROOT@/plain", local("/", "overlay", "overlay")},
      {"root", "/", local("/", "overlay", "overlay")},
      {"gvfs smb share", gvfs + "smb-share:server=127.0.0.1,share=share/dir",
       remote(gvfs + "smb-share:server=127.0.0.1,share=share", "//127.0.0.1/share", "smbfs")},
      {"gvfs smb share with port, user, domain and escapes",
       gvfs + "smb-share:domain=WORK,port=1445,server=%5B%3A%3A1%5D,share=media%20files,user=alice/"
              "Movies",
       remote(gvfs + "smb-share:domain=WORK,port=1445,server=%5B%3A%3A1%5D,share=media%20files,"
                     "user=alice",
              "//WORK;alice@[::1]:1445/media files", "smbfs")},
      {"gvfs smb domain without a user", gvfs + "smb-share:share=x,server=nas,domain=WORK",
       remote(gvfs + "smb-share:share=x,server=nas,domain=WORK", "//nas/x", "smbfs")},
      {"gvfs sftp", gvfs + "sftp:host=nas.local,port=2222,user=bob/home",
       remote(gvfs + "sftp:host=nas.local,port=2222,user=bob", "sftp://bob@nas.local:2222",
              "sshfs")},
      {"gvfs dav over TLS",
       gvfs + "dav:host=cloud.example,port=8443,prefix=%2Fremote.php%2Fwebdav,ssl=true,user=carol",
       remote(gvfs + "dav:host=cloud.example,port=8443,prefix=%2Fremote.php%2Fwebdav,ssl=true,"
                     "user=carol",
              "davs://carol@cloud.example:8443/remote.php/webdav", "webdav")},
      {"gvfs plain dav", gvfs + "dav:host=cloud.example,ssl=false/x",
       remote(gvfs + "dav:host=cloud.example,ssl=false", "dav://cloud.example", "webdav")},
      {"gvfs afp", gvfs + "afp-volume:host=mac.local,user=dan,volume=Shared",
       remote(gvfs + "afp-volume:host=mac.local,user=dan,volume=Shared",
              "afp://dan@mac.local/Shared", "afpfs")},
      {"gvfs nfs", gvfs + "nfs:host=nas.local,prefix=%2Fexport%2Fmedia/x",
       remote(gvfs + "nfs:host=nas.local,prefix=%2Fexport%2Fmedia", "nfs://nas.local/export/media",
              "nfs")},
      {"gvfs other kind with a host", gvfs + "ftp:host=ftp.example,user=eve/pub",
       remote(gvfs + "ftp:host=ftp.example,user=eve", "ftp://eve@ftp.example", "ftp")},
      {"gvfs other kind without a host", gvfs + "recent:/x",
       remote(gvfs + "recent:", "recent:", "recent")},
      {"gvfs folder without a kind", gvfs + "odd", remote(gvfs + "odd", "odd", "gvfs")},
      {"gvfs folder itself", "@ROOT@/gvfs", remote("@ROOT@/gvfs", "gvfsd-fuse", "fuse.gvfsd-fuse")},
      {"kio-fuse smb share", "@ROOT@/kio/smb/alice@nas.local/media/Downloads",
       remote("@ROOT@/kio/smb/alice@nas.local/media", "smb://alice@nas.local/media", "smbfs")},
      {"kio-fuse sftp", "@ROOT@/kio/sftp/bob@nas:2222/srv/share",
       remote("@ROOT@/kio/sftp/bob@nas:2222", "sftp://bob@nas:2222", "sshfs")},
      {"kio-fuse webdavs", "@ROOT@/kio/webdavs/cloud.example/remote.php",
       remote("@ROOT@/kio/webdavs/cloud.example", "davs://cloud.example", "webdav")},
      {"kio-fuse nfs", "@ROOT@/kio/nfs/nas/export",
       remote("@ROOT@/kio/nfs/nas", "nfs://nas", "nfs")},
      {"kio-fuse other protocol", "@ROOT@/kio/ftp/ftp.example/pub",
       remote("@ROOT@/kio/ftp/ftp.example", "ftp://ftp.example", "ftp")},
      {"kio-fuse above a share", "@ROOT@/kio/smb/nas",
       remote("@ROOT@/kio", "kio-fuse", "fuse.kio-fuse")},
      {"rclone", "@ROOT@/rclone/Downloads", remote("@ROOT@/rclone", "nas:media", "rclone")},
  };
  MountTable table(writeTable(kMountinfo));
  for (const LookupCase& c : cases) {
    fs::path path = rooted(c.path);
    fs::create_directories(path);
    MountInfo expected = c.expected;
    expected.mountPoint = rooted(expected.mountPoint);
    EXPECT_EQ(table.mountHolding(path), expected) << c.name;
  }
}

// The shares a folder chooser offers: every remote mount in table order, the
// GVFS mount replaced by its share folders, and the kio-fuse mount left out
// (its folders are URLs an application opened, not mounted shares).
TEST_F(MountTableTest, ListsTheNetworkShares) {
  MountTable table(writeTable(kMountinfo));
  fs::create_directories(root_ / "gvfs/smb-share:server=nas,share=media");
  fs::create_directories(root_ / "gvfs/sftp:host=nas,user=bob");
  std::vector<MountInfo> shares = table.networkShares();
  // The order of a folder's listing is the file system's.
  std::sort(shares.begin() + 4, shares.begin() + 6,
            [](const MountInfo& a, const MountInfo& b) { return a.mountPoint < b.mountPoint; });
  const std::vector<MountInfo> expected = {
      remote(root_ / "over", "//nas.local/top", "smbfs"),
      remote(root_ / "cifs", "//nas.local/media", "smbfs"),
      remote(root_ / "nfs", "nas.local:/export/media", "nfs"),
      remote(root_ / "sshfs", "bob@127.0.0.1:/srv/share", "sshfs"),
      remote(root_ / "gvfs/sftp:host=nas,user=bob", "sftp://bob@nas", "sshfs"),
      remote(root_ / "gvfs/smb-share:server=nas,share=media", "//nas/media", "smbfs"),
      remote(root_ / "rclone", "nas:media", "rclone"),
  };
  EXPECT_EQ(shares, expected);
}

TEST_F(MountTableTest, ListsNoGvfsShareWhenItsFolderCannotBeRead) {
  MountTable table(writeTable(kMountinfo));  // @ROOT@/gvfs is not there
  for (const MountInfo& share : table.networkShares())
    EXPECT_FALSE(share.mountPoint.starts_with((root_ / "gvfs").string())) << share.mountPoint;
}

TEST_F(MountTableTest, FollowsSymbolicLinksBeforeLookingUp) {
  MountTable table(writeTable(kMountinfo));
  fs::create_directories(root_ / "cifs/sub");
  fs::create_directories(root_ / "ext4");
  // Lexically below the local disk, really on the share.
  fs::create_directory_symlink("../cifs/sub", root_ / "ext4/shortcut");

  EXPECT_EQ(table.mountHolding(root_ / "ext4/shortcut"),
            remote((root_ / "cifs").string(), "//nas.local/media", "smbfs"));
}

TEST_F(MountTableTest, ReportsNetworkTypesUnderTheirNamesAndAsRemote) {
  struct TypeCase {
    std::string kernelType;
    std::string reported;
    bool local;
  };
  const std::vector<TypeCase> cases = {
      {"cifs", "smbfs", false},
      {"smb3", "smbfs", false},
      {"smbfs", "smbfs", false},
      {"nfs", "nfs", false},
      {"nfs4", "nfs", false},
      {"davfs", "webdav", false},
      {"fuse.davfs2", "webdav", false},
      {"afpfs", "afpfs", false},
      {"fuse.afpfs", "afpfs", false},
      {"fuse.sshfs", "sshfs", false},
      {"fuse.rclone", "rclone", false},
      {"fuse.kio-fuse", "fuse.kio-fuse", false},
      {"fuse.s3fs", "fuse.s3fs", false},
      {"fuse.smbnetfs", "fuse.smbnetfs", false},
      {"ceph", "ceph", false},
      {"glusterfs", "glusterfs", false},
      {"9p", "9p", false},
      {"afs", "afs", false},
      {"ext4", "ext4", true},
      {"tmpfs", "tmpfs", true},
      {"overlay", "overlay", true},
      {"btrfs", "btrfs", true},
      {"fuseblk", "fuseblk", true},
  };
  std::string mountinfo = "1 0 0:1 / / rw - overlay overlay rw\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::create_directories(root_ / ("m" + std::to_string(i)));
    mountinfo += std::to_string(i + 2) + " 1 0:" + std::to_string(i + 50) + " / @ROOT@/m" +
                 std::to_string(i) + " rw - " + cases[i].kernelType + " src" + std::to_string(i) +
                 " rw\n";
  }
  MountTable table(writeTable(mountinfo));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MountInfo mount = table.mountHolding(root_ / ("m" + std::to_string(i)));
    EXPECT_EQ(mount.fileSystem, cases[i].reported) << cases[i].kernelType;
    EXPECT_EQ(mount.local, cases[i].local) << cases[i].kernelType;
    EXPECT_EQ(mount.mountSource, "src" + std::to_string(i)) << cases[i].kernelType;
  }
}

TEST_F(MountTableTest, ReadsTheTableAfreshAtEveryLookup) {
  fs::create_directories(root_ / "share");
  fs::path file = writeTable("1 0 0:1 / / rw - ext4 /dev/sda1 rw\n");
  MountTable table(file);
  // The folder exists but is not yet a mount point, so it belongs to the root mount.
  EXPECT_EQ(table.mountHolding(root_ / "share").mountPoint, "/");

  // Replaces the file behind the existing table object. The next lookup passes only if nothing was
  // kept from the first.
  writeTable(
      "1 0 0:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:40 / @ROOT@/share rw - cifs //nas/share rw\n");
  EXPECT_EQ(table.mountHolding(root_ / "share"),
            remote((root_ / "share").string(), "//nas/share", "smbfs"));
}

// A table in a file is what the file holds at each lookup: changed in place
// to the same length, or replaced by another file, whether just now or long
// after it was read.
TEST_F(MountTableTest, ATableChangedInPlaceOrReplacedIsReadAgain) {
  fs::create_directories(root_ / "share");
  const std::string root = "1 0 0:1 / / rw - ext4 /dev/sda1 rw\n";
  const auto shareOf = [&](const std::string& name) {
    return root + "2 1 0:40 / @ROOT@/share rw - cifs //nas/" + name + " rw\n";
  };
  const fs::path file = writeTable(shareOf("one"));
  MountTable table(file);
  const auto sourceNow = [&] { return table.mountHolding(root_ / "share").mountSource; };
  EXPECT_EQ(sourceNow(), "//nas/one");
  writeTable(shareOf("two"));  // at once, the same length
  EXPECT_EQ(sourceNow(), "//nas/two");

  // Long after: no time stamp decides.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sourceNow(), "//nas/two");
  EXPECT_EQ(sourceNow(), "//nas/two");
  writeTable(shareOf("six"));
  EXPECT_EQ(sourceNow(), "//nas/six");

  writeTable(shareOf("ten"), "replacement");
  fs::rename(root_ / "replacement", file);
  EXPECT_EQ(sourceNow(), "//nas/ten");
}

// The running system's table is read again when the kernel reports a change
// of the mounts: seen in a mount namespace of a child's own, where a mount
// comes and goes between two lookups.
TEST_F(MountTableTest, TheSystemTableSeesAMountComeAndGo) {
  const fs::path point = root_ / "point";
  fs::create_directories(point);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    const MountTable table;
    const auto pointOf = [&] { return table.mountHolding(point).mountPoint; };
    const std::string before = pointOf();
    if (before == point.string() || pointOf() != before) {
      ::_exit(1);
    }
    if (::mount("larkferry-test", point.c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    const MountInfo mounted = table.mountHolding(point);
    if (mounted.mountPoint != point.string() || mounted.fileSystem != "tmpfs") {
      ::_exit(2);
    }
    if (::umount(point.c_str()) != 0 || pointOf() != before) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no mount namespace of a child's own here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no stable table, 2: the mount unseen, 3: its removal";
}

// What the kernel names as the path it opened is what realpath finds, link by
// link; a path that cannot be opened gets no answer.
TEST_F(MountTableTest, TheKernelResolvesAPathAsRealpathDoes) {
  fs::create_directories(root_ / "a/b");
  fs::create_directory_symlink("a/b", root_ / "toB");
  fs::create_directory_symlink(root_ / "toB", root_ / "toToB");
  test::writeFile(root_ / "a/b/file", "x");
  fs::create_symlink("../b/file", root_ / "a/b/linkToFile");
  fs::create_directories(root_ / "with space");
  for (const std::string below : {"a", "a/b/", "toB", "toToB/..", "toToB/file", "a/./b/linkToFile",
                                  "with space", "a/b/file"}) {
    const fs::path path = root_ / below;
    char* expected = ::realpath(path.c_str(), nullptr);
    ASSERT_NE(expected, nullptr) << path;
    EXPECT_EQ(kernelResolvedPath(path), std::optional<std::string>(expected)) << path;
    std::free(expected);
  }
  fs::create_directory_symlink(root_ / "gone", root_ / "dangling");
  for (const std::string below : {"missing", "dangling", "a/b/file/", "dangling/x"}) {
    EXPECT_EQ(kernelResolvedPath(root_ / below), std::nullopt) << below;
  }
}

TEST_F(MountTableTest, PathThatCannotBeMeasuredThrowsSystemErrorWithErrno) {
  MountTable table(writeTable(kMountinfo));
  // Neither the link's target nor the other path exists, so one case fails on a missing name and
  // the other on the way through a broken link.
  fs::create_directory_symlink(root_ / "gone", root_ / "dangling");
  for (const fs::path& path : {root_ / "missing", root_ / "dangling/x"}) {
    try {
      table.mountHolding(path);
      ADD_FAILURE() << path << " did not throw";
    } catch (const std::system_error& e) {
      // Two error codes are equal only if their categories match too, so ENOENT in the system
      // category would fail here.
      EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category())) << path;
    }
  }
}

// std::system_error is itself a std::runtime_error; callers tell "the path is
// unavailable" from "the table is broken" by catching system_error first, so
// the table's failures must not be system errors.
void expectTableFailure(const MountTable& table, const fs::path& path, const std::string& words) {
  // The handler for system_error comes first, because the one for runtime_error would catch both
  // kinds and hide the difference.
  try {
    table.mountHolding(path);
    ADD_FAILURE() << "no exception for " << path;
  } catch (const std::system_error& e) {
    ADD_FAILURE() << "system_error for a table failure: " << e.what();
  } catch (const std::runtime_error& e) {
    // Only part of the message is compared, which leaves the rest of its wording free.
    EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
  }
}

TEST_F(MountTableTest, UnreadableTableThrowsRuntimeError) {
  // Constructing the table with a missing file must not throw, as this line is outside the
  // helper's try block. The failure belongs to the lookup.
  MountTable table(root_ / "no-such-mountinfo");
  expectTableFailure(table, root_, "could not be read: No such file or directory");
}

TEST_F(MountTableTest, TableWithoutAMountForThePathThrowsRuntimeError) {
  fs::create_directories(root_ / "elsewhere");
  // The only mount lies below the path that is looked up, and a mount holds what is under it, not
  // its parent.
  MountTable table(writeTable("5 1 8:1 / @ROOT@/elsewhere rw - ext4 /dev/sdb1 rw\n"));
  expectTableFailure(table, root_, "holds no mount for " + root_.string());

  // An empty file can be read, so it must be reported as holding no mount and not as unreadable.
  // It has its own name to leave the first table in place.
  MountTable empty(writeTable("", "empty"));
  expectTableFailure(empty, root_, "holds no mount");
}

TEST(MountTableLiveTest, RootAndTmpAreLocalOnThisMachine) {
  // Built without a file name, so the lookups use the default table and the results depend on the
  // machine.
  MountTable table;
  MountInfo root = table.mountHolding("/");
  EXPECT_EQ(root.mountPoint, "/");
  EXPECT_TRUE(root.local) << root.fileSystem;

  MountInfo tmp = table.mountHolding("/tmp");
  // /tmp may be a mount of its own or a plain folder on the root mount, so both answers are
  // accepted, but either must be local.
  EXPECT_TRUE(tmp.mountPoint == "/" || tmp.mountPoint == "/tmp") << tmp.mountPoint;
  EXPECT_TRUE(tmp.local) << tmp.fileSystem;
  EXPECT_FALSE(tmp.fileSystem.empty());
}

}  // namespace
}  // namespace larkferry
