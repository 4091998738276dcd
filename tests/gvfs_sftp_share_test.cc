// SPDX-License-Identifier: GPL-3.0-or-later
// An SFTP share mounted through GVFS, as the file manager mounts one
// (tests/shares/shares.sh: the fixture's sshd, logged in with its agent's
// key): chosen, shown by its sftp:// URL, and moved to for real.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/declared_share.h"
#include "support/files.h"
#include "support/program.h"
#include "support/share_home.h"
#include "support/shares.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class GvfsSftpShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = variable("LARKFERRY_TEST_GVFS_SFTP_DIR");
    server_ = variable("LARKFERRY_TEST_GVFS_SFTP_SERVER_DIR");
    if (share_.empty() || !fs::is_directory(share_)) {
      if (sharesRequired()) {
        FAIL() << "the GVFS SFTP share is not up (LARKFERRY_TEST_GVFS_SFTP_DIR '" << share_.string()
               << "')";
      }
      GTEST_SKIP() << "the GVFS SFTP share is not up: start tests/shares/shares.sh";
    }
    fs::create_directories(home() / "Downloads");
    name_ = fs::path(temp_.path()).filename().string();
    fs::create_directory(share_ / name_);
  }
  void TearDown() override {
    if (!name_.empty()) {
      fs::remove_all(server_ / name_);
    }
  }

  fs::path home() const { return temp_.path() / "home"; }
  fs::path folder() const { return share_ / name_; }
  // The folder as people know it: the server's path below the share's URL.
  std::string place(const std::string& inside = "") const {
    const std::string url = "sftp://root@127.0.0.1:" + sshPort() + (server_ / name_).string();
    return inside.empty() ? url : url + "/" + inside;
  }
  std::string sshPort() const {
    // The share folder's name is sftp:host=127.0.0.1,port=P,user=root.
    const std::string text = share_.string();
    const std::size_t at = text.find("port=") + 5;
    return text.substr(at, text.find(',', at) - at);
  }

  ProgramResult ctl(const std::vector<std::string>& arguments) const {
    return runCtlAt(home(), temp_.path() / "state", arguments);
  }

  TempDir temp_;
  fs::path share_;
  fs::path server_;
  std::string name_;
};

TEST_F(GvfsSftpShareTest, IsChosenShownByItsURLAndMovedTo) {
  const ProgramResult chosen = ctl({"set-destination", folder().string()});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "NAS folder set to " + place() + " (" + folder().string() + ")\n");

  const std::string report = patternBytes(400'000, 5);
  writeFile(home() / "Downloads" / "report.pdf", report);
  fs::create_directories(home() / "Downloads" / "album" / "raw");
  writeFile(home() / "Downloads" / "album" / "raw" / "c.txt", "c\n");
  makeQuiet(home() / "Downloads" / "report.pdf");
  makeQuiet(home() / "Downloads" / "album");

  const ProgramResult moved = ctl({"run", "--now"});
  EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_NE(moved.out.find("Moved report.pdf → " + place("report.pdf") +
                           ". NAS copy verified; local copy removed."),
            std::string::npos)
      << moved.out;
  EXPECT_EQ(readFile(server_ / name_ / "report.pdf"), report);
  EXPECT_EQ(readFile(server_ / name_ / "album" / "raw" / "c.txt"), "c\n");
  EXPECT_TRUE(fs::is_empty(home() / "Downloads"));

  const ProgramResult status = ctl({"status"});
  EXPECT_TRUE(status.out.starts_with("NAS connected\n")) << status.out;
  EXPECT_NE(status.out.find("Destination: " + place() + " (sftp://root@127.0.0.1:" + sshPort() +
                            ", sshfs)\n"),
            std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace larkferry::test
