// SPDX-License-Identifier: GPL-3.0-or-later
// `larkferryctl rules` as a user meets it: the real binary on a declared
// share, each subcommand, what it prints and writes, and the mistakes it
// refuses, by hand in the file or on the command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/download_rules.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/program.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CliRulesTest : public ::testing::Test {
 protected:
  ProgramResult rules(std::vector<std::string> words) const {
    std::vector<std::string> arguments{
        "--home",        share.home().string(),      "--state-dir", share.stateDirectory().string(),
        "--mount-table", share.mountinfo().string(), "rules"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return runProgram(LARKFERRY_CTL, arguments,
                      ProgramOptions{{{"XDG_CONFIG_HOME", (share.home() / ".config").string()}}});
  }

  fs::path file() const { return share.home() / ".config" / "Larkferry" / "rules.json"; }

  DeclaredShare share;
};

TEST_F(CliRulesTest, AddMoveRemoveAndListWriteTheOneFile) {
  const ProgramResult none = rules({"list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No rules: every finished download moves to the NAS folder.\n");
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_EQ(rules({"add", "--pattern", "*.iso", "--keep-local"}).status, 0);
  ASSERT_EQ(rules({"add", "--extensions", "mkv,mp4", "--to-subfolder", "Videos"}).status, 0);
  const fs::path games = share.mountPoint() / "Games";
  fs::create_directory(games);
  const ProgramResult added = rules({"add", "--at", "1", "--kind", "folder", "--pattern", "Steam*",
                                     "--case-sensitive", "--to-folder", games.string()});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "1  folders Steam* (case matters)  moves to " + games.string() +
                           "\n2  *.iso  stays local\n3  .mkv .mp4  moves to NAS/Videos\n"
                           "Anything else moves to the NAS folder.\n");

  // The other NAS folder is stored with the share it was measured on.
  NASDestination measured = share.destination();
  measured.path = games.string();
  RulesDocument expected{.rules = {DownloadRule{.pattern = "Steam*",
                                                .caseSensitive = true,
                                                .kind = ItemKind::folder,
                                                .action = DownloadRule::Action::moveToFolder,
                                                .folder = measured},
                                   DownloadRule{.pattern = "*.iso"},
                                   DownloadRule{.extensions = {"mkv", "mp4"},
                                                .action = DownloadRule::Action::moveToSubfolder,
                                                .subfolder = "Videos"}},
                         .unfinishedEndings = {}};
  EXPECT_EQ(readRulesDocument(file()), expected);

  const ProgramResult moved = rules({"move", "1", "3"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  std::rotate(expected.rules.begin(), expected.rules.begin() + 1, expected.rules.end());
  EXPECT_EQ(readRulesDocument(file()), expected);

  const ProgramResult removed = rules({"remove", "2"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "1  *.iso  stays local\n2  folders Steam* (case matters)  moves to " +
                             games.string() + "\nAnything else moves to the NAS folder.\n");

  const ProgramResult json = rules({"list", "--json"});
  EXPECT_EQ(json.status, 0);
  const nlohmann::json listing = nlohmann::json::parse(json.out);
  EXPECT_EQ(listing["rules"][0], (nlohmann::json{{"pattern", "*.iso"}, {"action", "keepLocal"}}));
  EXPECT_EQ(listing["rules"][1]["share"]["mountSource"], "//server/share");
  EXPECT_TRUE(listing["refused"].is_null());
}

TEST_F(CliRulesTest, RefusesMistakesAndLeavesTheFileAsItWas) {
  ASSERT_EQ(rules({"add", "--pattern", "*.iso", "--keep-local"}).status, 0);
  const std::string before = readFile(file());
  fs::create_directory(share.home() / "local");
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"add", "--pattern", "*.mkv", "--to-subfolder", "Videos/../.."},
       1,
       "Rule 2 (*.mkv) has the subfolder \"Videos/../..\", which leaves the NAS folder. Every "
       "download stays local until the rules are fixed.\n"},
      {{"add", "--pattern", "*.zip", "--to-folder", (share.home() / "local").string()},
       1,
       "Choose a folder on a mounted network share, rather than a local disk.\n"},
      {{"add", "--pattern", "[x", "--keep-local"},
       1,
       "Rule 2 ([x) has a pattern that has a \"[\" without its \"]\". Every download stays "
       "local until the rules are fixed.\n"},
      {{"remove", "4"}, 1, "There is no rule 4: there is 1 rule.\n"},
      {{"move", "1", "0"},
       2,
       "larkferryctl: move takes a rule's number, not \"0\".\nTry 'larkferryctl --help'.\n"},
      {{"add", "--keep-local"},
       2,
       "larkferryctl: rules add needs --pattern, --extensions or --kind.\nTry 'larkferryctl "
       "--help'.\n"},
      {{"add", "--pattern", "*.a", "--keep-local", "--to-subfolder", "A"},
       2,
       "larkferryctl: rules add needs one of --keep-local, --to-subfolder PATH, --to-folder "
       "PATH.\nTry 'larkferryctl --help'.\n"},
      {{"add", "--kind", "link", "--keep-local"},
       2,
       "larkferryctl: --kind takes file or folder, not \"link\".\nTry 'larkferryctl --help'.\n"},
      {{"rename"},
       2,
       "larkferryctl: rules needs list, add, remove or move, not \"rename\".\nTry 'larkferryctl "
       "--help'.\n"},
  };
  for (const Case& row : cases) {
    const ProgramResult result = rules(row.words);
    EXPECT_EQ(result.status, row.status) << row.words[0] << " " << row.words.back();
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(readFile(file()), before);
  }
}

// A rule broken by hand is listed with the sentence, and removing it is how
// it is fixed; a file that is not JSON at all can only be fixed by hand.
TEST_F(CliRulesTest, AHandMadeMistakeIsToldAndCanBeRemoved) {
  writeFile(file(), R"({"rules": [
    {"pattern": "*.iso", "action": "keepLocal"},
    {"extensions": ["mkv"], "action": "moveToSubfolder", "subfolder": "/srv/videos"}
  ]})");
  const std::string sentence =
      "Rule 2 (.mkv) has the subfolder \"/srv/videos\", which begins with \"/\"; it must be a path "
      "inside the NAS folder. Every download stays local until the rules are fixed.\n";
  const ProgramResult listed = rules({"list"});
  EXPECT_EQ(listed.status, 3);
  EXPECT_EQ(listed.out,
            "1  *.iso  stays local\n2  .mkv  moves to NAS//srv/videos\n"
            "Anything else moves to the NAS folder.\n");
  EXPECT_EQ(listed.err, sentence);
  EXPECT_EQ(nlohmann::json::parse(rules({"list", "--json"}).out)["refused"],
            sentence.substr(0, sentence.size() - 1));
  // Another change would keep the mistake: refused.
  EXPECT_EQ(rules({"add", "--pattern", "*.tmp", "--keep-local"}).status, 1);

  const ProgramResult removed = rules({"remove", "2"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "1  *.iso  stays local\nAnything else moves to the NAS folder.\n");

  writeFile(file(), "{\"rules\": [}");
  const ProgramResult broken = rules({"list"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("The rules file " + file().string() + " is not valid JSON"));
  EXPECT_EQ(rules({"remove", "1"}).status, 1);
  EXPECT_EQ(readFile(file()), "{\"rules\": [}");
}

// What each item will do, before it happens.
TEST_F(CliRulesTest, StatusItemsShowEachItemsTargetAndRule) {
  const auto ctl = [&](std::vector<std::string> words) {
    std::vector<std::string> arguments{"--home",        share.home().string(),
                                       "--state-dir",   share.stateDirectory().string(),
                                       "--mount-table", share.mountinfo().string()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return runProgram(LARKFERRY_CTL, arguments,
                      ProgramOptions{{{"XDG_CONFIG_HOME", (share.home() / ".config").string()}}});
  };
  ASSERT_EQ(ctl({"set-destination", share.nasFolder().string()}).status, 0);
  ASSERT_EQ(rules({"add", "--pattern", "*.iso", "--keep-local"}).status, 0);
  ASSERT_EQ(rules({"add", "--extensions", "pdf", "--to-subfolder", "Documents"}).status, 0);
  for (const char* name :
       {"report.pdf", "ubuntu.iso", "film.mkv", "film.mkv.part", "album/track.flac.aria2"}) {
    writeFile(share.downloads() / name, name);
    makeQuiet(share.downloads() / name);
  }
  const ProgramResult status = ctl({"status", "--items", "--wait", "0"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\nalbum  unfinished download (album/track.flac.aria2 inside "
                                    "it)\n"));
  EXPECT_THAT(status.out, HasSubstr("\nfilm.mkv  unfinished download (film.mkv.part beside it)\n"
                                    "film.mkv.part  unfinished download, stays until it is "
                                    "complete\nreport.pdf  waiting, moves in "));
  EXPECT_THAT(status.out, HasSubstr(" → NAS/Documents (rule: .pdf)\n"
                                    "ubuntu.iso  stays local (rule: *.iso)\n"));
  const nlohmann::json items =
      nlohmann::json::parse(ctl({"status", "--items", "--json"}).out)["items"];
  EXPECT_EQ(items[3]["target"], "NAS/Documents");
  EXPECT_EQ(items[3]["rule"], ".pdf");
  EXPECT_EQ(items[4]["state"], "keptLocal");
}

}  // namespace
}  // namespace larkferry::test
