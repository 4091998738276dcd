// SPDX-License-Identifier: GPL-3.0-or-later
// Publication by hard link: a taken name gives EEXIST and nothing changes, on
// the local disk and on both loopback shares; a free name gets the file
// whole where the file system links, and `unsupported` where it cannot.

#include "platform/exclusive_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "support/files.h"
#include "support/shares.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Where the test runs and what link() does there (measured).
enum class Place { localDisk, smb, sshfs };

struct Expected {
  Place place;
  LinkOutcome onFreeName;
};

void PrintTo(const Expected& expected, std::ostream* out) {
  *out << (expected.place == Place::localDisk ? "LocalDisk"
           : expected.place == Place::smb     ? "Smb"
                                              : "Sshfs");
}

class LinkExclusive : public testing::TestWithParam<Expected> {
 protected:
  void SetUp() override {
    if (GetParam().place == Place::localDisk) {
      folder_ = std::make_unique<test::TempDir>();
      return;
    }
    LARKFERRY_REQUIRE_SHARE(
        share, GetParam().place == Place::smb ? test::Share::kSmb : test::Share::kSshfs);
    folder_ = std::make_unique<test::TempDir>(share);
  }

  fs::path at(const std::string& name) const { return folder_->path() / name; }

  std::unique_ptr<test::TempDir> folder_;
};

TEST_P(LinkExclusive, FreeNameGetsTheWholeFileOrNothing) {
  writeFile(at("payload"), "the verified bytes");

  const LinkOutcome outcome = linkExclusive(at("payload"), at("report.pdf"));

  EXPECT_EQ(outcome, GetParam().onFreeName);
  EXPECT_EQ(readFile(at("payload")), "the verified bytes");
  if (outcome == LinkOutcome::linked) {
    EXPECT_EQ(readFile(at("report.pdf")), "the verified bytes");
    // The staged name goes; the published one keeps the data.
    fs::remove(at("payload"));
    EXPECT_EQ(readFile(at("report.pdf")), "the verified bytes");
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("report.pdf"))));
  }
}

// Every kind of entry a name can be taken by; none is replaced or entered.
TEST_P(LinkExclusive, TakenNameGivesEexistAndNothingChanges) {
  writeFile(at("payload"), "the verified bytes");
  writeFile(at("file"), "someone else's bytes");
  fs::create_directory(at("folder"));
  writeFile(at("folder") / "inner.txt", "inner");
  fs::create_directory(at("empty"));

  for (const char* taken : {"file", "folder", "empty"}) {
    try {
      linkExclusive(at("payload"), at(taken));
      ADD_FAILURE() << "linked onto " << taken;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists) << taken << ": " << error.what();
    }
  }

  EXPECT_EQ(readFile(at("payload")), "the verified bytes");
  EXPECT_EQ(readFile(at("file")), "someone else's bytes");
  EXPECT_EQ(readFile(at("folder") / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("folder") / "payload")));
  EXPECT_TRUE(fs::is_empty(at("empty")));
}

INSTANTIATE_TEST_SUITE_P(Places, LinkExclusive,
                         testing::Values(Expected{Place::localDisk, LinkOutcome::linked},
                                         Expected{Place::smb, LinkOutcome::unsupported},
                                         Expected{Place::sshfs, LinkOutcome::linked}),
                         [](const testing::TestParamInfo<Expected>& param) {
                           std::ostringstream name;
                           PrintTo(param.param, &name);
                           return name.str();
                         });

}  // namespace
}  // namespace larkferry
