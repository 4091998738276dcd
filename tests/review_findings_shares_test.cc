// Faults that live on the real shares, each through larkferryctl or the
// engine with the system's own mount table: .DS_Store published by copy
// (sshfs), the NAS side read around the page cache whichever folder it is
// under (sshfs), names and links the SMB share refuses (GVFS), a numbered
// name at the file-name limit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "records/downloads_transfer_engine.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/program.h"
#include "support/shares.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// The lines of larkferryctl's output without their time of day.
std::vector<std::string> untimed(const std::string& text) {
  static const std::regex timed(R"(^\d\d:\d\d:\d\d  (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    lines.push_back(std::regex_match(line, match, timed) ? std::string(match[1]) : line);
  }
  return lines;
}

// A home on the local disk and a fresh NAS folder on the share, chosen with
// `larkferryctl set-destination`.
class ReviewFindingsShareTest : public testing::TestWithParam<Share> {
 protected:
  void SetUp() override {
    LARKFERRY_REQUIRE_SHARE(folder, GetParam());
    std::random_device random;
    const std::string name = "review-" + std::to_string(random()) + std::to_string(random());
    nasFolder_ = folder / name;
    serverFolder_ = *shareServerFolder(GetParam()) / name;
    fs::create_directory(nasFolder_);
    home_ = fs::canonical(home_dir_.path());
    fs::create_directory(downloads());
    const ProgramResult chosen = ctl({"set-destination", nasFolder_.string()});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!serverFolder_.empty()) {
      fs::remove_all(serverFolder_, ignored);
    }
  }

  fs::path downloads() const { return home_ / "Downloads"; }
  fs::path stateDirectory() const { return home_ / "state"; }

  ProgramResult ctl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{"--home", home_.string(), "--state-dir",
                                   stateDirectory().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return runProgram(LARKFERRY_CTL, words,
                      ProgramOptions{{{"XDG_CONFIG_HOME", (home_ / ".config").string()}}});
  }

  // A file of Downloads; its item is made quiet.
  fs::path put(const std::string& relative, const std::string& contents) const {
    const fs::path path = downloads() / relative;
    fs::create_directories(path.parent_path());
    writeFile(path, contents);
    makeQuiet(downloads() / *fs::path(relative).begin(), 3600);
    return path;
  }

  // Every name the server holds in the NAS folder, hidden ones included.
  std::vector<std::string> serverNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(serverFolder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir home_dir_;
  fs::path home_;
  fs::path nasFolder_;
  fs::path serverFolder_;
};

class SshfsFindingsTest : public ReviewFindingsShareTest {};
class SmbFindingsTest : public ReviewFindingsShareTest {};

// sshfs publishes by copy, entry by entry from the manifest: a .DS_Store
// left out of the manifest never reached the share, and the local item was
// deleted all the same.
TEST_P(SshfsFindingsTest, DotDSStoreIsPublishedAndVerifiedLikeAnyFile) {
  put("archive/.DS_Store", "the archive's own .DS_Store");
  put("archive/docs/.DS_Store", "a nested one");
  put("archive/readme.txt", "readme");
  makeQuiet(downloads() / "archive", 3600);

  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(untimed(result.out).front(), "Moved archive → " + (nasFolder_ / "archive").string() +
                                             ". NAS copy verified; local copy removed.");
  EXPECT_EQ(readFile(serverFolder_ / "archive" / ".DS_Store"), "the archive's own .DS_Store");
  EXPECT_EQ(readFile(serverFolder_ / "archive" / "docs" / ".DS_Store"), "a nested one");
  EXPECT_EQ(readFile(serverFolder_ / "archive" / "readme.txt"), "readme");
  EXPECT_FALSE(fs::exists(downloads() / "archive"));
}

INSTANTIATE_TEST_SUITE_P(Sshfs, SshfsFindingsTest, testing::Values(Share::kSshfs),
                         [](const auto&) { return std::string("sshfs"); });

}  // namespace
}  // namespace larkferry::test
