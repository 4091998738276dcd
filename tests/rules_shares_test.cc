// SPDX-License-Identifier: GPL-3.0-or-later
// The rules through larkferryctl on the real loopback shares (SMB through
// GVFS, and sshfs), checked in the servers' own folders: a per-type
// destination in a subfolder the move makes, a second NAS folder on the other
// share and that share gone, a companion entry that holds its item, and
// re-downloads of the same bytes and of other bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/failure_text.h"
#include "support/files.h"
#include "support/journal_fixture.h"
#include "support/share_home.h"
#include "support/shares.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Share otherShare(Share share) {
  return share == Share::kSmb ? Share::kSshfs : Share::kSmb;
}

class RulesOnSharesTest : public ShareHomeTest {
 protected:
  RulesOnSharesTest() : ShareHomeTest("rules-") {}

  ProgramResult rules(std::vector<std::string> words) const {
    words.insert(words.begin(), "rules");
    return ctl(words);
  }

  // The line of `status --items` for `name`.
  std::string stateLine(const std::string& name) const {
    const ProgramResult status = ctl({"status", "--items"});
    std::istringstream lines(status.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + "  ")) {
        return line;
      }
    }
    return "(no line for " + name + " in:\n" + status.out + ")";
  }
};

TEST_P(RulesOnSharesTest, APerTypeDestinationGoesIntoASubfolderTheMoveMakes) {
  ASSERT_EQ(rules({"add", "--extensions", "pdf,epub", "--to-subfolder", "Documents/2027"}).status,
            0);
  const std::string report = patternBytes(150'000, 4);
  put("report.pdf", report);
  put("notes.txt", "notes");
  EXPECT_THAT(stateLine("report.pdf"), HasSubstr(" → NAS/Documents/2027 (rule: .pdf .epub)"));

  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_THAT(untimed(result.out),
              Contains(AllOf(StartsWith("Moved report.pdf → "),
                             HasSubstr("/Documents/2027/report.pdf. NAS copy verified; local "
                                       "copy removed."))));
  EXPECT_EQ(readFile(serverFolder_ / "Documents" / "2027" / "report.pdf"), report);
  EXPECT_EQ(readFile(serverFolder_ / "notes.txt"), "notes");
  EXPECT_EQ(serverNames(), (std::vector<std::string>{"Documents", "notes.txt"}));
  EXPECT_FALSE(present(downloads() / "report.pdf"));

  // The subfolder there, a taken name in it is numbered as anywhere.
  put("report.pdf", "another report");
  EXPECT_EQ(ctl({"run", "--now"}).status, 0);
  EXPECT_EQ(readFile(serverFolder_ / "Documents" / "2027" / "report.pdf"), report);
  EXPECT_EQ(readFile(serverFolder_ / "Documents" / "2027" / "report (2).pdf"), "another report");
}

// The other NAS folder is on the other share: its items go there while it is
// mounted, and stay local with the reason while it is gone, when everything
// else still moves to the NAS folder.
TEST_P(RulesOnSharesTest, ASecondNasFolderWhoseShareIsGoneKeepsItsItemsLocal) {
  LARKFERRY_REQUIRE_SHARE(otherFolder, otherShare(GetParam()));
  std::random_device random;
  const std::string name = "rules-second-" + std::to_string(random());
  const fs::path second = otherFolder / name;
  const fs::path secondOnServer = *shareServerFolder(otherShare(GetParam())) / name;
  fs::create_directory(second);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{secondOnServer};
  const ProgramResult added = rules({"add", "--pattern", "*.iso", "--to-folder", second.string()});
  ASSERT_EQ(added.status, 0) << added.err;

  put("ubuntu.iso", "ubuntu");
  EXPECT_EQ(ctl({"run", "--now"}).status, 0);
  EXPECT_EQ(readFile(secondOnServer / "ubuntu.iso"), "ubuntu");
  EXPECT_TRUE(serverNames().empty());

  put("debian.iso", "debian");
  put("notes.txt", "notes");
  {
    UnmountedShare gone(otherShare(GetParam()));
    const ProgramResult result = ctl({"run", "--now"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> lines = untimed(result.out);
    EXPECT_THAT(lines, Contains(StartsWith("debian.iso stays local: its rule's NAS folder " +
                                           second.string() + " cannot be used. ")))
        << result.out;
    // Why it stays, and where it goes once it can.
    EXPECT_THAT(stateLine("debian.iso"),
                AllOf(StartsWith("debian.iso  stays local: "),
                      EndsWith(" → " + second.string() + " (rule: *.iso)")));
    EXPECT_TRUE(present(downloads() / "debian.iso"));
    EXPECT_EQ(readFile(serverFolder_ / "notes.txt"), "notes");
    EXPECT_EQ(serverNames(), std::vector<std::string>{"notes.txt"});
    // Told once: the next pass says nothing more of it.
    const ProgramResult again = ctl({"run", "--now"});
    EXPECT_THAT(untimed(again.out), Not(Contains(StartsWith("debian.iso stays local: "))));
    gone.mount();
  }
  EXPECT_EQ(ctl({"run", "--now"}).status, 0);
  EXPECT_EQ(readFile(secondOnServer / "debian.iso"), "debian");
  EXPECT_FALSE(present(downloads() / "debian.iso"));
}

// A paused download whose control file sits beside it: held while the file
// is there, then quiet for its quiet period from the pass that finds it gone,
// however old its bytes, and then moved.
TEST_P(RulesOnSharesTest, ACompanionEntryHoldsItsItemUntilItIsRemoved) {
  const std::string iso = patternBytes(120'000, 5);
  put("ubuntu.iso", iso);
  put("ubuntu.iso.aria2", "control");
  ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stateLine("ubuntu.iso"),
            "ubuntu.iso  unfinished download (ubuntu.iso.aria2 beside it)");
  EXPECT_TRUE(serverNames().empty());

  fs::remove(downloads() / "ubuntu.iso.aria2");
  result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(serverNames().empty());
  EXPECT_THAT(stateLine("ubuntu.iso"), StartsWith("ubuntu.iso  changing, quiet in "));

  ageArrivals(stateDirectory(), 31);
  result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(serverFolder_ / "ubuntu.iso"), iso);
  EXPECT_FALSE(present(downloads() / "ubuntu.iso"));
}

// A browser's numbered re-download: the same bytes are not published again
// (the copy on the NAS proven by its manifest, read from the server), the
// local copy is removed; other bytes are published under their own name, or
// numbered on when that is taken.
TEST_P(RulesOnSharesTest, ReDownloadsOfTheSameBytesAreRemovedAndOthersNumbered) {
  const std::string report = patternBytes(180'000, 6);
  put("report.pdf", report);
  ASSERT_EQ(ctl({"run", "--now"}).status, 0);

  put("report (1).pdf", report);
  put("report(2).pdf", patternBytes(180'000, 7));
  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_THAT(untimed(result.out),
              Contains("report (1).pdf is already on the NAS as report.pdf; local copy removed."));
  EXPECT_EQ(serverNames(), (std::vector<std::string>{"report(2).pdf", "report.pdf"}));
  EXPECT_EQ(readFile(serverFolder_ / "report.pdf"), report);
  EXPECT_EQ(readFile(serverFolder_ / "report(2).pdf"), patternBytes(180'000, 7));
  EXPECT_FALSE(present(downloads() / "report (1).pdf"));
  EXPECT_FALSE(present(downloads() / "report(2).pdf"));

  // Other bytes under a numbered name the NAS already holds: numbered on.
  put("report(2).pdf", "changed again");
  EXPECT_EQ(ctl({"run", "--now"}).status, 0);
  EXPECT_EQ(readFile(serverFolder_ / "report(2).pdf"), patternBytes(180'000, 7));
  EXPECT_EQ(readFile(serverFolder_ / "report(2) (2).pdf"), "changed again");
  EXPECT_EQ(serverNames().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Shares, RulesOnSharesTest, testing::Values(Share::kSmb, Share::kSshfs),
                         [](const testing::TestParamInfo<Share>& share) {
                           return share.param == Share::kSmb ? std::string("Smb")
                                                             : std::string("Sshfs");
                         });

}  // namespace
}  // namespace larkferry::test
