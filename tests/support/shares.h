// SPDX-License-Identifier: GPL-3.0-or-later
// Access to the real network shares on loopback that tests/shares/shares.sh
// starts (an SMB share through GVFS, an SFTP share through sshfs). A test
// reaches them once the fixture's env file is sourced:
//
//   tests/shares/shares.sh up /tmp/larkferry-shares && . /tmp/larkferry-shares/env
//
// Tests that use a share must run one at a time (they unmount and remount
// shares): each is added with SHARES in tests/CMakeLists.txt, which gives it
// the CTest resource lock "larkferry_shares" and the label "shares". Under
// CTest, a test added without it fails as soon as it reaches for a share.

#ifndef LARKFERRY_TESTS_SUPPORT_SHARES_H_
#define LARKFERRY_TESTS_SUPPORT_SHARES_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace larkferry::test {

enum class Share { kSmb, kSshfs };

// "SMB (GVFS)" or "sshfs", for messages and test names.
const char* shareName(Share share);

// Lets GoogleTest print a Share parameter by name.
void PrintTo(Share share, std::ostream* out);

// The folder through which this machine sees the share: the GVFS share folder
// ($XDG_RUNTIME_DIR/gvfs/smb-share:...) or the sshfs mount point. nullopt when
// the fixture's env file is not sourced. Says nothing about whether it is mounted
// right now.
std::optional<std::filesystem::path> smbShareFolder();
std::optional<std::filesystem::path> sshfsShareFolder();
std::optional<std::filesystem::path> shareFolder(Share share);

// The server's own folder behind the share, where its bytes really land.
std::optional<std::filesystem::path> shareServerFolder(Share share);

// The URL that `gio mount` takes for the SMB share (smb://127.0.0.1:PORT/share).
std::optional<std::string> smbShareUrl();

// True when LARKFERRY_REQUIRE_SHARES=1 (CI): a missing share fails a test
// instead of skipping it.
bool sharesRequired();

// What a test may do with a share right now.
struct ShareCheck {
  enum State {
    kReady,   // folder is a mounted FUSE share
    kNotUp,   // fixture env not sourced: skip, unless shares are required
    kBroken,  // fixture env sourced but the share is not there, or the test is
              // not added with SHARES: always a failure
  };
  State state;
  std::filesystem::path folder;  // set when kReady
  std::string message;           // why not, when not kReady
};
ShareCheck checkShare(Share share);

// Unmount and mount again through the fixture script (its subcommands
// smb-unmount, smb-mount, sshfs-unmount, sshfs-mount). Unmounting the SMB share
// removes its GVFS folder; unmounting sshfs is lazy and leaves the local folder
// underneath at the mount point. Each returns once the change is visible, and a
// mount only once the share answers. Throw std::runtime_error with the script's
// output when the fixture is not up or the script fails.
void unmountSmbShare();
void mountSmbShare();
void unmountSshfs();
void mountSshfs();

// `share` unmounted for the rest of a scope, and mounted again however the
// scope ends (a failure to mount it again fails the test), or at mount().
class UnmountedShare {
 public:
  explicit UnmountedShare(Share share);
  ~UnmountedShare();
  UnmountedShare(const UnmountedShare&) = delete;
  UnmountedShare& operator=(const UnmountedShare&) = delete;

  void mount();

 private:
  Share share_;
  bool mounted_ = false;
};

}  // namespace larkferry::test

// In a test body (or SetUp): declares `const std::filesystem::path var`, the
// folder of `share` (a larkferry::test::Share), or ends the test: skipped when
// the fixture is not up, failed when LARKFERRY_REQUIRE_SHARES=1 or when the
// fixture is up but the share is missing.
#define LARKFERRY_REQUIRE_SHARE(var, share)                                               \
  const ::larkferry::test::ShareCheck var##_check = ::larkferry::test::checkShare(share); \
  if (var##_check.state == ::larkferry::test::ShareCheck::kNotUp &&                       \
      !::larkferry::test::sharesRequired()) {                                             \
    GTEST_SKIP() << var##_check.message;                                                  \
  }                                                                                       \
  if (var##_check.state != ::larkferry::test::ShareCheck::kReady) {                       \
    FAIL() << var##_check.message;                                                        \
  }                                                                                       \
  const std::filesystem::path var = var##_check.folder

#endif  // LARKFERRY_TESTS_SUPPORT_SHARES_H_
