// SPDX-License-Identifier: GPL-3.0-or-later
// Faults that live on the real shares, each through larkferryctl or the
// engine with the system's own mount table: .DS_Store published by copy
// (sshfs), the NAS side read around the page cache whichever folder it is
// under (sshfs), names and links the SMB share refuses (GVFS), a numbered
// name at the file-name limit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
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

class ReviewFindingsShareTest : public ShareHomeTest {
 protected:
  ReviewFindingsShareTest() : ShareHomeTest("review-") {}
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

// For every open of `file` in an strace log (-f, openat/fsync/fadvise64/
// read/close) that was read from: whether the file had been flushed (on that
// descriptor or an earlier one: the run writes nothing to it) and the
// descriptor's cached pages dropped before its first read. Opens that only
// flush are left out.
std::vector<bool> readAroundTheCache(const std::string& log, const fs::path& file) {
  static const std::regex call(R"(^\d+\s+(openat|fsync|fadvise64|read|pread64|close)\((.*))");
  std::vector<bool> opens;
  std::map<int, std::size_t> open;  // descriptor → its index in `opens`
  std::map<int, bool> dropped;
  bool flushed = false;
  std::vector<std::size_t> read;  // the opens read from
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, call)) {
      continue;
    }
    const std::string name = match[1];
    const std::string rest = match[2];
    if (name == "openat") {
      const auto result = line.rfind("= ");
      if (rest.find("\"" + file.string() + "\"") == std::string::npos ||
          result == std::string::npos || line.compare(result + 2, 1, "-") == 0) {
        continue;
      }
      const int fd = std::stoi(line.substr(result + 2));
      open[fd] = opens.size();
      dropped[fd] = false;
      opens.push_back(false);
      continue;
    }
    const int fd = std::atoi(rest.c_str());
    const auto which = open.find(fd);
    if (which == open.end()) {
      continue;
    }
    if (name == "fsync") {
      const auto result = line.rfind("= ");
      flushed = flushed || (result != std::string::npos && line.compare(result + 2, 1, "0") == 0);
    } else if (name == "fadvise64" && rest.find("POSIX_FADV_DONTNEED") != std::string::npos) {
      dropped[fd] = true;
    } else if (name == "read" || name == "pread64") {
      opens[which->second] = flushed && dropped[fd];
      read.push_back(which->second);
      open.erase(which);
    } else if (name == "close") {
      open.erase(which);
    }
  }
  std::vector<bool> judged;
  for (const std::size_t index : read) {
    judged.push_back(opens[index]);
  }
  return judged;
}

// A receipt of an earlier NAS folder, finished after the user chose another
// one: the published copy is proven from the server (flushed, its cached
// pages dropped) before the local item is deleted on that proof.
TEST_P(SshfsFindingsTest, ACopyInAnEarlierNASFolderIsReadAsTheServerHoldsIt) {
  const std::string report = patternBytes(200'000, 3);
  put("report.pdf", report);
  {
    // Stopped just before the removal, with a new download at the item's
    // name: the item stays held and the receipt "holding".
    DownloadsTransferEngine engine(EngineOptions{.home = home_, .stateDirectory = stateDirectory()},
                                   EngineCallbacks{}, StepHooks{.beforeRemoval = [&] {
                                     writeFile(downloads() / "report.pdf", "a new download");
                                     throw std::runtime_error("stopped before the removal");
                                   }});
    EXPECT_EQ(engine.run(PassKind::now).failed, 1);
    ASSERT_EQ(engine.store().journal().receipts.size(), 1u);
    ASSERT_EQ(engine.store().journal().receipts[0].phase, Phase::holding);
  }
  const fs::path laterFolder = nasFolder_.string() + "-later";
  fs::create_directory(laterFolder);
  ASSERT_EQ(ctl({"set-destination", laterFolder.string()}).status, 0);
  fs::remove(downloads() / "report.pdf");

  const fs::path log = home_ / "strace.log";
  std::vector<std::string> traced{"-f",
                                  "-qq",
                                  "-e",
                                  "trace=openat,fsync,fadvise64,read,pread64,close",
                                  "-o",
                                  log.string(),
                                  LARKFERRY_CTL,
                                  "--home",
                                  home_.string(),
                                  "--state-dir",
                                  stateDirectory().string(),
                                  "run",
                                  "--now"};
  // LeakSanitizer cannot work under ptrace: a sanitizer build would fail the
  // run at its exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const ProgramResult result = runProgram(
      "/usr/bin/strace", traced,
      ProgramOptions{{{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
                      {"XDG_CONFIG_HOME", (home_ / ".config").string()}}});
  fs::remove_all(serverFolder_.string() + "-later");
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(untimed(result.out).front(), "Moved report.pdf → " +
                                             (nasFolder_ / "report.pdf").string() +
                                             ". NAS copy verified; local copy removed.");
  const std::vector<bool> opens = readAroundTheCache(readFile(log), nasFolder_ / "report.pdf");
  ASSERT_FALSE(opens.empty());
  for (std::size_t n = 0; n < opens.size(); ++n) {
    EXPECT_TRUE(opens[n]) << "open " << n + 1 << " of the published copy read through the cache";
  }
}

// The names the server holds in the NAS folder that begin with ".".
std::vector<std::string> hidden(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  std::copy_if(names.begin(), names.end(), std::back_inserter(found),
               [](const std::string& name) { return name.starts_with("."); });
  return found;
}

// A folder holding a name SMB refuses, and one holding a link GVFS cannot
// hold. The refused name is found before anything is copied and told once;
// the link fails its copy every time. Each failed copy used to leave a new
// hidden partial copy on the share, every pass; now each one goes with its
// failure, and the log says why.
TEST_P(SmbFindingsTest, ACopyThatFailsEveryPassLeavesNothingOnTheShare) {
  put("album/track 1.mp3", patternBytes(100'000, 4));
  put("album/track:2.mp3", "a name SMB refuses");
  put("site/index.html", "<html>");
  fs::create_symlink("index.html", downloads() / "site" / "home.html");
  makeQuiet(downloads() / "album", 3600);
  makeQuiet(downloads() / "site", 3600);

  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    const ProgramResult result = ctl({"run", "--now"});
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    std::vector<std::string> lines = untimed(result.out);
    if (pass == 1) {
      ASSERT_FALSE(lines.empty()) << result.out;
      EXPECT_EQ(lines.front(),
                "album/track:2.mp3 cannot be stored on the NAS: its share refuses \":\" in a "
                "name. Rename it to move it.");
      lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_TRUE(
        lines[0].starts_with("Waiting: Copying site failed. Local contents are "
                             "retained. "))
        << lines[0];
    EXPECT_EQ(hidden(serverNames(true)), std::vector<std::string>{});
    EXPECT_EQ(readFile(downloads() / "album" / "track:2.mp3"), "a name SMB refuses");
    EXPECT_EQ(fs::read_symlink(downloads() / "site" / "home.html"), "index.html");
  }
  // No transfer is left unfinished: the next pass has nothing to recover.
  const ProgramResult journal = ctl({"journal"});
  EXPECT_EQ(journal.out.find("copying"), std::string::npos) << journal.out;
}

// A taken name at the file-name limit: its numbered variant would be longer
// than the share allows, and was taken as free because it cannot exist. It
// is published under a shortened stem with its extension.
TEST_P(SmbFindingsTest, ANumberedNameAtTheLimitIsShortenedKeepingTheExtension) {
  const std::string name = std::string(251, 'n') + ".pdf";
  put(name, "mine");
  writeFile(nasFolder_ / name, "another file of that name");
  const ProgramResult result = ctl({"run", "--now"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string published = std::string(247, 'n') + " (2).pdf";
  EXPECT_EQ(readFile(serverFolder_ / published), "mine");
  EXPECT_EQ(readFile(serverFolder_ / name), "another file of that name");
  EXPECT_FALSE(fs::exists(downloads() / name));
}

INSTANTIATE_TEST_SUITE_P(Sshfs, SshfsFindingsTest, testing::Values(Share::kSshfs),
                         [](const auto&) { return std::string("sshfs"); });
INSTANTIATE_TEST_SUITE_P(Smb, SmbFindingsTest, testing::Values(Share::kSmb),
                         [](const auto&) { return std::string("smb"); });

}  // namespace
}  // namespace larkferry::test
