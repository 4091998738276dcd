// SPDX-License-Identifier: GPL-3.0-or-later
// rclone mounts as NAS folders, for real: rclone's local backend mounted
// through FUSE (no server needed). Debian 12's rclone 1.60 cannot hold a
// verified copy in any mode tried: `rclone mount` answers every
// extended-attribute call on a file with EIO, and `rclone mount2`, with or
// without its write cache, moves a file's modification time after it is
// written (and with --no-modtime keeps no time at all). Each is refused at
// set-destination with a sentence that names it and what it lacks.
// larkferryctl reads the real mount table here. Skips without rclone or
// FUSE, unless LARKFERRY_REQUIRE_SHARES=1.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/program.h"
#include "support/share_home.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRclone = "/usr/bin/rclone";

bool mounted(const fs::path& point) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = " " + point.string() + " ";
  for (std::string line; std::getline(table, line);) {
    if (line.find(wanted) != std::string::npos && line.find(" fuse.rclone ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// `rclone COMMAND :local:SERVER POINT FLAGS…` for the lifetime of the object.
class RcloneMount {
 public:
  RcloneMount(const std::string& command, const fs::path& server, const fs::path& point,
              std::vector<std::string> flags)
      : point_(point) {
    std::vector<std::string> words{command, "--config", "/dev/null", ":local:" + server.string(),
                                   point.string()};
    words.insert(words.end(), flags.begin(), flags.end());
    rclone_ = std::make_unique<RunningProgram>(kRclone, words);
    for (auto until = std::chrono::steady_clock::now() + 15s;
         !mounted(point_) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~RcloneMount() {
    // rclone unmounts on SIGTERM; a lazy unmount covers one that is stuck.
    rclone_->signal(SIGTERM);
    if (rclone_->wait(10s) != 0 && mounted(point_)) {
      runProgram("/usr/bin/fusermount", {"-uz", point_.string()});
    }
  }
  RcloneMount(const RcloneMount&) = delete;
  RcloneMount& operator=(const RcloneMount&) = delete;

  bool up() const { return mounted(point_); }
  std::string log() const { return rclone_->standardError(); }

 private:
  fs::path point_;
  std::unique_ptr<RunningProgram> rclone_;
};

class RcloneShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* required = std::getenv("LARKFERRY_REQUIRE_SHARES");
    const bool must = required != nullptr && std::string(required) == "1";
    if (!fs::exists(kRclone) || !fs::exists("/dev/fuse")) {
      if (must) {
        FAIL() << "rclone (Debian package rclone) or /dev/fuse is missing";
      }
      GTEST_SKIP() << "rclone or /dev/fuse is missing";
    }
    fs::create_directories(home() / "Downloads");
    fs::create_directories(server());
    fs::create_directories(point());
  }

  fs::path home() const { return temp_.path() / "home"; }
  fs::path server() const { return temp_.path() / "server"; }
  fs::path point() const { return temp_.path() / "nas"; }

  ProgramResult ctl(const std::vector<std::string>& arguments) const {
    return runCtlAt(home(), temp_.path() / "state", arguments);
  }

  TempDir temp_;
};

// Each of these mounts fails the engine's own copy or verification, as
// measured with Debian's rclone 1.60: the trial at set-destination refuses it
// first, naming it and what it lacks, and leaves nothing on the share.
TEST_F(RcloneShareTest, RcloneMountsThatCannotHoldVerifiedCopiesAreRefusedByName) {
  const std::string changing =
      " is an rclone mount whose files change after they are written: the modification time of "
      "one moved while it was only read. Choose a folder on another share.\n";
  struct Case {
    const char* command;
    std::vector<std::string> flags;
    std::string refusal;  // after the mount point
  };
  const std::vector<Case> cases = {
      {"mount2",
       {"--read-only"},
       " is an rclone mount without write access (Read-only file system). Choose a folder you "
       "can write to.\n"},
      {"mount",
       {"--vfs-cache-mode", "writes"},
       " is an rclone mount that fails to read a file's extended attributes (Input/output "
       "error). Mount it with rclone mount2 instead of rclone mount, or choose a folder on "
       "another share.\n"},
      {"mount2", {}, changing},
      {"mount2", {"--vfs-cache-mode", "writes"}, changing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.flags.empty() ? "" : " " + c.flags.front()));
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--cache-dir", (temp_.path() / "cache").string()});
    const RcloneMount mount(c.command, server(), point(), flags);
    ASSERT_TRUE(mount.up()) << mount.log();
    const ProgramResult refused = ctl({"set-destination", point().string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, point().string() + c.refusal);
  }
  EXPECT_TRUE(fs::is_empty(server())) << "a trial left something";
  EXPECT_FALSE(fs::exists(temp_.path() / "state" / "downloads-transfer-settings.json"));
}

}  // namespace
}  // namespace larkferry::test
