// SPDX-License-Identifier: GPL-3.0-or-later
// The rules: which rule decides for each name and kind, what a mistake in the
// rules file says, and the unfinished endings and their companions.

#include "records/download_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

DownloadRule keep(std::string pattern) {
  return DownloadRule{.pattern = std::move(pattern)};
}

DownloadRule toSubfolder(std::string subfolder) {
  return DownloadRule{.action = DownloadRule::Action::moveToSubfolder,
                      .subfolder = std::move(subfolder)};
}

// The rules of the table below, in order; each row names the rule (by its
// number, 0 for none) that must decide.
const std::vector<DownloadRule>& tableRules() {
  static const std::vector<DownloadRule> rules = [] {
    std::vector<DownloadRule> list;
    list.push_back(keep("*.iso"));                // 1
    DownloadRule videos = toSubfolder("Videos");  // 2
    videos.extensions = {"mkv", ".MP4", "tar.gz"};
    list.push_back(videos);
    DownloadRule steam = toSubfolder("Games");  // 3
    steam.pattern = "Steam*";
    steam.caseSensitive = true;
    steam.kind = ItemKind::folder;
    list.push_back(steam);
    DownloadRule reports = toSubfolder("Documents/Reports");  // 4
    reports.pattern = "report-[0-9][0-9][!a-z]?.pdf";
    list.push_back(reports);
    list.push_back(keep("résumé*"));                // 5
    DownloadRule folders = toSubfolder("Folders");  // 6
    folders.kind = ItemKind::folder;
    list.push_back(folders);
    list.push_back(keep("\\*literal\\?"));  // 7
    list.push_back(keep("[]x]bracket"));    // 8
    list.push_back(keep("caf?.txt"));       // 9
    return list;
  }();
  return rules;
}

struct ChoiceCase {
  const char* name;
  ItemKind kind;
  std::size_t rule;  // 1-based; 0: no rule, the NAS folder
};

void PrintTo(const ChoiceCase& row, std::ostream* out) {
  *out << row.name << (row.kind == ItemKind::folder ? " (folder)" : "");
}

class RuleChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RuleChoiceTest, TheFirstMatchingRuleDecides) {
  const ChoiceCase& row = GetParam();
  const DownloadRules rules(RulesDocument{.rules = tableRules()});
  const RuleChoice choice = rules.choose(row.name, row.kind);
  if (row.rule == 0) {
    EXPECT_EQ(choice.destination, RuleChoice::Destination::nasFolder);
    EXPECT_FALSE(choice.rule);
    return;
  }
  ASSERT_TRUE(choice.rule) << "no rule matched";
  EXPECT_EQ(*choice.rule + 1, row.rule);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleChoiceTest,
    ::testing::Values(
        // Patterns ignore case unless the rule says otherwise.
        ChoiceCase{"ubuntu.iso", ItemKind::file, 1}, ChoiceCase{"UBUNTU.ISO", ItemKind::file, 1},
        ChoiceCase{"ubuntu.iso.sig", ItemKind::file, 0},
        // A pattern matches folders too; the first rule wins over the sixth.
        ChoiceCase{"image.iso", ItemKind::folder, 1},
        // Extensions, with or without a dot, in any case, several parts long.
        ChoiceCase{"film.mkv", ItemKind::file, 2}, ChoiceCase{"film.MKV", ItemKind::file, 2},
        ChoiceCase{"clip.mp4", ItemKind::file, 2}, ChoiceCase{"src.tar.gz", ItemKind::file, 2},
        ChoiceCase{"src.gz", ItemKind::file, 0}, ChoiceCase{"mkv", ItemKind::file, 0},
        ChoiceCase{"filmmkv", ItemKind::file, 0},
        // Case that matters, and a kind that must hold as well.
        ChoiceCase{"SteamLibrary", ItemKind::folder, 3},
        ChoiceCase{"steamlibrary", ItemKind::folder, 6},
        ChoiceCase{"SteamLibrary", ItemKind::file, 0},
        // Sets, negated sets and "?".
        ChoiceCase{"report-12_3.pdf", ItemKind::file, 4},
        ChoiceCase{"REPORT-12_3.PDF", ItemKind::file, 4},
        ChoiceCase{"report-12X3.pdf", ItemKind::file, 0},
        ChoiceCase{"report-1_23.pdf", ItemKind::file, 0},
        ChoiceCase{"report-12_.pdf", ItemKind::file, 0},
        // Letter case beyond ASCII.
        ChoiceCase{"RÉSUMÉ final.pdf", ItemKind::file, 5},
        ChoiceCase{"resume.pdf", ItemKind::file, 0},
        // Kind alone.
        ChoiceCase{"Holiday photos", ItemKind::folder, 6},
        // Escaped wildcards are the characters themselves; "]" first in a set.
        ChoiceCase{"*literal?", ItemKind::file, 7}, ChoiceCase{"xliteral?", ItemKind::file, 0},
        ChoiceCase{"]bracket", ItemKind::file, 8}, ChoiceCase{"xbracket", ItemKind::file, 8},
        ChoiceCase{"ybracket", ItemKind::file, 0},
        // A name that is not UTF-8 is matched byte for byte by "*".
        // "?" is one character, however many bytes it takes.
        ChoiceCase{"café.txt", ItemKind::file, 9}, ChoiceCase{"caf.txt", ItemKind::file, 0},
        ChoiceCase{"caf\xE9.iso", ItemKind::file, 1}, ChoiceCase{"notes.txt", ItemKind::file, 0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& row) { return std::to_string(row.index); });

TEST(DownloadRules, AChoiceCarriesItsDestination) {
  DownloadRule other{.pattern = "*.zip", .action = DownloadRule::Action::moveToFolder};
  other.folder = NASDestination{"/mnt/archive", "/mnt", "//nas/archive", "smbfs"};
  DownloadRule installers = toSubfolder("Installers/2027");
  installers.extensions = {"deb"};
  const DownloadRules valid(RulesDocument{.rules = {keep("*.iso"), installers, other}});
  EXPECT_EQ(valid.choose("a.iso", ItemKind::file),
            (RuleChoice{.destination = RuleChoice::Destination::keepLocal, .rule = 0}));
  EXPECT_EQ(valid.choose("tool.deb", ItemKind::file),
            (RuleChoice{.destination = RuleChoice::Destination::subfolder,
                        .rule = 1,
                        .subfolder = "Installers/2027"}));
  EXPECT_EQ(
      valid.choose("a.zip", ItemKind::file),
      (RuleChoice{
          .destination = RuleChoice::Destination::otherFolder, .rule = 2, .folder = other.folder}));
  EXPECT_EQ(valid.choose("a.txt", ItemKind::file), RuleChoice{});
}

struct RefusalCase {
  const char* name;
  std::string file;      // the rules file's text
  std::string sentence;  // what the refusal says, whole
};

void PrintTo(const RefusalCase& row, std::ostream* out) {
  *out << row.name;
}

class RulesRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A mistake anywhere refuses the whole file, and every item then stays local
// with the sentence, never "everything to the NAS folder".
TEST_P(RulesRefusalTest, KeepsEveryItemLocalWithTheSentence) {
  const RefusalCase& row = GetParam();
  const TempDir folder;
  const fs::path file = folder.path() / "rules.json";
  writeFile(file, row.file);
  std::string sentence = row.sentence;
  if (const auto at = sentence.find("FILE"); at != std::string::npos) {
    sentence.replace(at, 4, file.string());
  }
  sentence += " Every download stays local until the rules are fixed.";
  const DownloadRules rules = readRules(file);
  ASSERT_TRUE(rules.refusal());
  EXPECT_EQ(*rules.refusal(), sentence);
  for (const ItemKind kind : {ItemKind::file, ItemKind::folder}) {
    const RuleChoice choice = rules.choose("report.pdf", kind);
    EXPECT_EQ(choice.destination, RuleChoice::Destination::keepLocal);
    EXPECT_EQ(choice.reason, sentence);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RulesRefusalTest,
    ::testing::Values(
        RefusalCase{"NotJSON", R"({"rules": [)",
                    "The rules file FILE is not valid JSON (at line 1, column 12: "
                    "syntax error while parsing value - unexpected end of input; expected '[', "
                    "'{', or a literal)."},
        RefusalCase{"UnknownTopMember", R"({"rulez": []})",
                    "The rules file FILE has the member \"rulez\", which is neither \"rules\" "
                    "nor \"unfinishedEndings\"."},
        RefusalCase{"NoCondition", R"({"rules": [{"action": "keepLocal"}]})",
                    "Rule 1 matches nothing: it needs a pattern, extensions or a kind."},
        RefusalCase{"MisspeltMember", R"({"rules": [{"patern": "*.iso", "action": "keepLocal"}]})",
                    "Rule 1 has the member \"patern\", which a rule of this action does not "
                    "have."},
        RefusalCase{
            "UnknownAction",
            R"({"rules": [{"pattern": "*.pdf", "action": "moveToSubfolder", "subfolder": "Docs"},
                                  {"pattern": "*.iso", "action": "delete"}]})",
            "Rule 2 (*.iso) has the action \"delete\"; an action is \"keepLocal\", "
            "\"moveToSubfolder\" or \"moveToFolder\"."},
        RefusalCase{"UnknownKind", R"({"rules": [{"kind": "link", "action": "keepLocal"}]})",
                    "Rule 1 has the kind \"link\"; a kind is \"file\" or \"folder\"."},
        RefusalCase{"UnclosedSet", R"({"rules": [{"pattern": "[abc", "action": "keepLocal"}]})",
                    "Rule 1 ([abc) has a pattern that has a \"[\" without its \"]\"."},
        RefusalCase{"SlashInPattern",
                    R"({"rules": [{"pattern": "Videos/*", "action": "keepLocal"}]})",
                    "Rule 1 (Videos/*) has a pattern that has a \"/\", which no name holds."},
        RefusalCase{"EscapeAtTheEnd", R"({"rules": [{"pattern": "a\\", "action": "keepLocal"}]})",
                    "Rule 1 (a\\) has a pattern that ends with a \"\\\" that escapes nothing."},
        RefusalCase{
            "SubfolderEscapes",
            R"({"rules": [{"extensions": ["mkv"], "action": "moveToSubfolder", "subfolder": "Videos/../../etc"}]})",
            "Rule 1 (.mkv) has the subfolder \"Videos/../../etc\", which leaves the NAS "
            "folder."},
        RefusalCase{
            "SubfolderAbsolute",
            R"({"rules": [{"pattern": "*.mkv", "action": "moveToSubfolder", "subfolder": "/srv/videos"}]})",
            "Rule 1 (*.mkv) has the subfolder \"/srv/videos\", which begins with \"/\"; "
            "it must be a path inside the NAS folder."},
        RefusalCase{
            "SubfolderEmptyPart",
            R"({"rules": [{"pattern": "*.mkv", "action": "moveToSubfolder", "subfolder": "Videos//2027"}]})",
            "Rule 1 (*.mkv) has the subfolder \"Videos//2027\" with an empty or \".\" "
            "folder name in it."},
        RefusalCase{
            "SubfolderHidden",
            R"({"rules": [{"pattern": "*.mkv", "action": "moveToSubfolder", "subfolder": "Videos/.cache"}]})",
            "Rule 1 (*.mkv) has the subfolder \"Videos/.cache\", whose folder \".cache\" "
            "would be hidden."},
        RefusalCase{"SubfolderMissing",
                    R"({"rules": [{"pattern": "*.mkv", "action": "moveToSubfolder"}]})",
                    "Rule 1 (*.mkv) moves to a subfolder but has no \"subfolder\"."},
        RefusalCase{
            "SubfolderOnKeepLocal",
            R"({"rules": [{"pattern": "*.mkv", "action": "keepLocal", "subfolder": "Videos"}]})",
            "Rule 1 (*.mkv) has the member \"subfolder\", which a rule of this action "
            "does not have."},
        RefusalCase{
            "FolderRelative",
            R"({"rules": [{"kind": "folder", "action": "moveToFolder", "folder": "nas/games"}]})",
            "Rule 1 (folders) has the NAS folder \"nas/games\", which is not an absolute "
            "path."},
        RefusalCase{
            "FolderNotPlain",
            R"({"rules": [{"kind": "folder", "action": "moveToFolder", "folder": "/mnt/nas/../etc"}]})",
            "Rule 1 (folders) has the NAS folder \"/mnt/nas/../etc\", which is not "
            "written plainly (\".\", \"..\" or \"//\" in it, or a \"/\" at its end)."},
        RefusalCase{
            "ShareIncomplete",
            R"({"rules": [{"kind": "folder", "action": "moveToFolder", "folder": "/mnt/g", "share": {"mountPoint": "/mnt"}}]})",
            "Rule 1 (folders) has a \"share\" without the text \"mountSource\"."},
        RefusalCase{"EmptyExtension",
                    R"({"rules": [{"extensions": ["."], "action": "keepLocal"}]})",
                    "Rule 1 (.) has an empty extension."},
        RefusalCase{"BadEnding", R"({"rules": [], "unfinishedEndings": ["part"]})",
                    "The unfinished-download ending \"part\" in the rules file is not a \".\" "
                    "followed by the rest of a name."}),
    ::testing::PrintToStringParamName());

TEST(DownloadRules, AMissingFileIsNoRules) {
  const TempDir folder;
  const DownloadRules rules = readRules(folder.path() / "rules.json");
  EXPECT_FALSE(rules.refusal());
  EXPECT_EQ(rules.choose("ubuntu.iso", ItemKind::file), RuleChoice{});
}

TEST(DownloadRules, AFileThatCannotBeOpenedIsRefused) {
  const TempDir folder;
  fs::create_directory(folder.path() / "rules.json");
  const DownloadRules rules = readRules(folder.path() / "rules.json");
  ASSERT_TRUE(rules.refusal());
  EXPECT_THAT(*rules.refusal(), HasSubstr("rules.json is not a file."));
}

// What the writer writes, the reader reads back as it was, and the writer
// refuses what the reader would.
TEST(DownloadRules, WrittenRulesReadBackAndMistakesAreNotWritten) {
  const TempDir home;
  const fs::path file = home.path() / "config" / "rules.json";
  DownloadRule games{.pattern = "Steam*",
                     .caseSensitive = true,
                     .kind = ItemKind::folder,
                     .action = DownloadRule::Action::moveToFolder};
  games.folder = NASDestination{"/mnt/games", "/mnt", "//nas/games", "smbfs"};
  DownloadRule videos = toSubfolder("Videos");
  videos.extensions = {"mkv", "mp4"};
  DownloadRule measuredLater{.pattern = "*.zip", .action = DownloadRule::Action::moveToFolder};
  measuredLater.folder.path = "/mnt/archive";
  const RulesDocument document{.rules = {keep("*.iso"), videos, games, measuredLater},
                               .unfinishedEndings = {".dlpart"}};
  writeRules(file, document);
  EXPECT_EQ(readRulesDocument(file), document);
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(readFile(file), HasSubstr(R"({
      "pattern": "*.iso",
      "action": "keepLocal"
    },)"));

  RulesDocument wrong = document;
  wrong.rules.push_back(toSubfolder("../outside"));
  wrong.rules.back().pattern = "*";
  try {
    writeRules(file, wrong);
    FAIL() << "written";
  } catch (const TransferFailure& refusal) {
    EXPECT_STREQ(refusal.what(),
                 "Rule 5 (*) has the subfolder \"../outside\", which leaves the NAS folder. Every "
                 "download stays local until the rules are fixed.");
  }
  EXPECT_EQ(readRulesDocument(file), document);
}

TEST(DownloadRules, DescribesWhatARuleMatchesAndDoes) {
  DownloadRule rule = toSubfolder("Installers/2027");
  rule.kind = ItemKind::file;
  rule.pattern = "setup*";
  rule.extensions = {"exe", ".MSI"};
  EXPECT_EQ(rule.describeMatch(), "files setup* .exe .msi");
  EXPECT_EQ(rule.describeAction(), "NAS/Installers/2027");
  EXPECT_EQ(keep("*.iso").describeAction(), "stays local");
}

struct CompanionCase {
  const char* name;
  std::vector<std::string> siblings;  // the folder's names, sorted
  std::optional<std::string> companion;
};

TEST(UnfinishedEndings, FindTheCompanionThatNamesTheItem) {
  const UnfinishedEndings endings({".DLpart"});
  const CompanionCase cases[] = {
      // A browser's partial file beside the final name it reserved.
      {"report.pdf", {"report.pdf", "report.pdf.part"}, "report.pdf.part"},
      // A segmented downloader's and torrent clients' control files, any case.
      {"ubuntu.iso", {"ubuntu.iso", "ubuntu.iso.aria2"}, "ubuntu.iso.aria2"},
      {"Season 1", {"Season 1", "Season 1.!QB"}, "Season 1.!QB"},
      {"film.mkv", {"film.mkv", "film.mkv.!ut"}, "film.mkv.!ut"},
      // One the user added.
      {"a.bin", {"a.bin", "a.bin.dlpart"}, "a.bin.dlpart"},
      // Names that only begin like it, or end with something else.
      {"report.pdf", {"report.pdf", "report.pdf (1).part", "report.pdf.bak"}, std::nullopt},
      {"report", {"report", "report.pdf", "report.pdf.part"}, std::nullopt},
      {"report.pdf", {"report.pdf"}, std::nullopt},
  };
  for (const CompanionCase& row : cases) {
    EXPECT_EQ(endings.companion(row.name, row.siblings), row.companion) << row.name;
  }
  EXPECT_TRUE(endings.marks("a.dlPART"));
  EXPECT_FALSE(UnfinishedEndings().marks("a.dlpart"));
  EXPECT_TRUE(UnfinishedEndings().marks("ubuntu.iso.aria2"));
}

}  // namespace
}  // namespace larkferry::test
