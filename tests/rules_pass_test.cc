// SPDX-License-Identifier: GPL-3.0-or-later
// The rules in a pass on a declared share: items kept local, moved into a
// subfolder made on the way or to another NAS folder, held by an entry that
// names them unfinished, and numbered re-downloads that the NAS already holds.
// What the pass does, what it logs, and what the per-item states say first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "engine/engine.h"
#include "records/download_rules.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/journal_fixture.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

DownloadRule rule(std::string pattern, DownloadRule::Action action, std::string subfolder = {}) {
  return DownloadRule{
      .pattern = std::move(pattern), .action = action, .subfolder = std::move(subfolder)};
}

class RulesPassTest : public ::testing::Test {
 protected:
  fs::path config() const { return share.home() / ".config" / "Larkferry"; }

  void setRules(const std::vector<DownloadRule>& rules) const {
    writeRules(config() / "rules.json", RulesDocument{.rules = rules, .unfinishedEndings = {}});
  }

  // A quiet file of Downloads.
  fs::path put(const std::string& name, const std::string& contents) const {
    const fs::path path = share.downloads() / name;
    writeFile(path, contents);
    makeQuiet(path);
    return path;
  }

  // One pass "now"; its log lines replace lines.
  TransferSummary pass() {
    lines.clear();
    return engine->run(PassKind::now);
  }

  // The per-item states as a front asks for them.
  std::vector<ItemState> states() const {
    const auto front = openEngine(EngineOptions{
        .home = share.home(), .stateDirectory = share.stateDirectory(), .mounts = share.mounts()});
    return front->items(0);
  }

  ItemState stateOf(const std::string& name) const {
    for (const ItemState& state : states()) {
      if (state.name == name) {
        return state;
      }
    }
    ADD_FAILURE() << "no state for " << name;
    return {};
  }

  DeclaredShare share;
  std::vector<std::string> lines;
  std::unique_ptr<DownloadsTransferEngine> engine = share.engine(&lines);
};

TEST_F(RulesPassTest, AnItemMovesIntoASubfolderMadeOnTheWayAndAKeptOneStays) {
  setRules({rule("*.iso", DownloadRule::Action::keepLocal),
            rule("*.pdf", DownloadRule::Action::moveToSubfolder, "Documents/2027")});
  put("report.pdf", "report");
  put("ubuntu.iso", "iso");
  put("notes.txt", "notes");

  const ItemState report = stateOf("report.pdf");
  EXPECT_EQ(report.kind, ItemState::Kind::waiting);
  EXPECT_EQ(report.target, "NAS/Documents/2027");
  EXPECT_EQ(report.rule, "*.pdf");
  const ItemState iso = stateOf("ubuntu.iso");
  EXPECT_EQ(iso.kind, ItemState::Kind::keptLocal);
  EXPECT_EQ(iso.rule, "*.iso");
  EXPECT_EQ(iso.target, "");
  EXPECT_EQ(stateOf("notes.txt").target, "");

  const TransferSummary summary = pass();
  EXPECT_EQ(summary.moved, 2);
  EXPECT_EQ(summary.waiting, 1);
  const fs::path subfolder = share.nasFolder() / "Documents" / "2027";
  EXPECT_EQ(readFile(subfolder / "report.pdf"), "report");
  EXPECT_EQ(readFile(share.nasFolder() / "notes.txt"), "notes");
  EXPECT_TRUE(present(share.downloads() / "ubuntu.iso"));
  EXPECT_FALSE(present(share.nasFolder() / "ubuntu.iso"));
  EXPECT_THAT(lines, Contains("Moved report.pdf → " + (subfolder / "report.pdf").string() +
                              ". NAS copy verified; local copy removed."));
  // The receipt names the subfolder, so recovery finds the item where it went.
  const auto& receipts = engine->store().journal().receipts;
  const auto receipt = std::find_if(receipts.begin(), receipts.end(), [](const TransferReceipt& r) {
    return r.name == "report.pdf";
  });
  ASSERT_NE(receipt, receipts.end());
  EXPECT_EQ(receipt->destination.path, subfolder.string());
  EXPECT_EQ(receipt->destination.mountSource, "//server/share");

  // The subfolder is there now: the next item goes in beside it.
  put("invoice.pdf", "invoice");
  EXPECT_EQ(pass().moved, 1);
  EXPECT_EQ(readFile(subfolder / "invoice.pdf"), "invoice");
}

TEST_F(RulesPassTest, ASubfolderThatIsAFileOrALinkOnTheNasKeepsTheItemLocal) {
  setRules({rule("*.pdf", DownloadRule::Action::moveToSubfolder, "Documents/2027"),
            rule("*.mkv", DownloadRule::Action::moveToSubfolder, "Videos")});
  writeFile(share.nasFolder() / "Documents", "a file of the user's");
  fs::create_directory(share.home() / "elsewhere");
  fs::create_directory_symlink(share.home() / "elsewhere", share.nasFolder() / "Videos");
  put("report.pdf", "report");
  put("film.mkv", "film");

  const TransferSummary summary = pass();
  EXPECT_EQ(summary.moved, 0);
  EXPECT_EQ(summary.failed, 2);
  EXPECT_THAT(lines, Contains("Waiting: " + (share.nasFolder() / "Documents").string() +
                              " on the NAS is not a folder; report.pdf stays local."));
  EXPECT_THAT(lines, Contains("Waiting: " + (share.nasFolder() / "Videos").string() +
                              " on the NAS is not a folder; film.mkv stays local."));
  EXPECT_EQ(readFile(share.nasFolder() / "Documents"), "a file of the user's");
  EXPECT_TRUE(fs::is_empty(share.home() / "elsewhere"));
  EXPECT_TRUE(present(share.downloads() / "report.pdf"));
  EXPECT_TRUE(present(share.downloads() / "film.mkv"));
}

// Another NAS folder recorded with its share: while the share is there the
// item goes to it; once the folder is a plain local folder again (the share
// gone) the item stays, with the reason, and is not counted as failed.
TEST_F(RulesPassTest, AnotherNasFolderWhoseShareIsGoneKeepsItsItemsLocal) {
  const fs::path other = share.mountPoint() / "Archive";
  fs::create_directory(other);
  DownloadRule archives = rule("*.zip", DownloadRule::Action::moveToFolder);
  archives.folder = engine->validation().checkedFolder(other);
  setRules({archives});
  put("a.zip", "a");
  EXPECT_EQ(stateOf("a.zip").target, other.string());
  EXPECT_EQ(pass().moved, 1);
  EXPECT_EQ(readFile(other / "a.zip"), "a");

  // The same folder recorded on a share that is no longer mounted there.
  archives.folder.mountSource = "//server/archive";
  archives.folder.mountPoint = other.string();
  setRules({archives});
  put("b.zip", "b");
  const std::string reason =
      "The expected NAS share is not mounted at this destination. Local downloads will stay on "
      "this computer.";
  const ItemState state = stateOf("b.zip");
  EXPECT_EQ(state.kind, ItemState::Kind::keptLocal);
  EXPECT_EQ(state.reason, reason);
  const TransferSummary summary = pass();
  EXPECT_EQ(summary.moved, 0);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(summary.waiting, 1);
  EXPECT_THAT(lines, ElementsAre("b.zip stays local: its rule's NAS folder " + other.string() +
                                 " cannot be used. " + reason));
  EXPECT_TRUE(present(share.downloads() / "b.zip"));
  // Told once, not at every pass.
  pass();
  EXPECT_THAT(lines, ElementsAre());
}

TEST_F(RulesPassTest, ARulesFileWithAMistakeKeepsEverythingLocal) {
  writeFile(
      config() / "rules.json",
      R"({"rules": [{"pattern": "*.pdf", "action": "moveToSubfolder", "subfolder": "../x"}]})");
  put("report.pdf", "report");
  put("notes.txt", "notes");
  const std::string sentence =
      "Rule 1 (*.pdf) has the subfolder \"../x\", which leaves the NAS folder. Every download "
      "stays local until the rules are fixed.";
  EXPECT_EQ(stateOf("notes.txt").reason, sentence);
  const TransferSummary summary = pass();
  EXPECT_EQ(summary.moved, 0);
  EXPECT_EQ(summary.waiting, 2);
  EXPECT_THAT(lines, ElementsAre(sentence, sentence));
  EXPECT_TRUE(fs::is_empty(share.nasFolder()));
}

TEST_F(RulesPassTest, AnEntryThatNamesAnItemUnfinishedHoldsItUntilItIsGone) {
  put("ubuntu.iso", "half of it");
  put("ubuntu.iso.aria2", "control");
  put("report.pdf", "");
  put("report.pdf.part", "partial");
  const ItemState held = stateOf("ubuntu.iso");
  EXPECT_EQ(held.kind, ItemState::Kind::unfinished);
  EXPECT_EQ(held.reason, "ubuntu.iso.aria2");
  EXPECT_EQ(stateOf("report.pdf").reason, "report.pdf.part");

  TransferSummary summary = pass();
  EXPECT_EQ(summary.moved, 0);
  EXPECT_EQ(summary.waiting, 4);
  // Held: recorded without a fingerprint, nothing of it looked at.
  EXPECT_EQ(engine->store().arrivals().at("ubuntu.iso").fingerprint, "");
  EXPECT_EQ(engine->store().arrivals().at("report.pdf").fingerprint, "");

  // The control file gone, the item is watched from now, its files long
  // unchanged: its quiet period counts from the pass that sees it released,
  // so even a pass "now" leaves it, and an automatic one counts its wait
  // from there.
  fs::remove(share.downloads() / "ubuntu.iso.aria2");
  EXPECT_EQ(stateOf("ubuntu.iso").kind, ItemState::Kind::changing);
  const Instant before = Instant::now();
  summary = pass();
  EXPECT_EQ(summary.moved, 0);
  const ArrivalObservation seen = engine->store().arrivals().at("ubuntu.iso");
  EXPECT_GE(seen.since.sinceReference, before.sinceReference);
  EXPECT_TRUE(seen.released);
  const ItemState quieting = stateOf("ubuntu.iso");
  EXPECT_EQ(quieting.kind, ItemState::Kind::changing);
  ASSERT_TRUE(quieting.at);
  EXPECT_NEAR(secondsBetween(seen.since, *quieting.at), 30, 0.001);

  ageArrivals(share.stateDirectory(), 31);
  engine->reload();
  EXPECT_EQ(engine->run(PassKind::automatic, 3600).moved, 0);
  EXPECT_EQ(stateOf("ubuntu.iso").kind, ItemState::Kind::ready);  // under a wait of 0
  EXPECT_EQ(pass().moved, 1);
  EXPECT_EQ(readFile(share.nasFolder() / "ubuntu.iso"), "half of it");
  EXPECT_TRUE(present(share.downloads() / "report.pdf"));
}

// A folder item holding a download in progress, at any depth and by any
// ending of the one list (the user's own included), is itself unfinished:
// its state names the entry, the pass leaves it alone without a word, and
// once the entry is gone its wait counts from the pass that sees it so.
TEST_F(RulesPassTest, AFolderHoldingAnUnfinishedEntryIsUnfinishedUntilItIsGone) {
  writeRules(config() / "rules.json", RulesDocument{.rules = {}, .unfinishedEndings = {".dlpart"}});
  struct Case {
    const char* folder;
    const char* entry;  // inside the folder
  };
  const Case cases[] = {
      {"season", "episode 3.mkv.part"},   // a browser's partial file
      {"album", "cd2/track.flac.aria2"},  // a control file, deeper down
      {"isos", "debian.iso.!qB"},         // a torrent client's partial name, its case
      {"videos", "clip.mp4.dlpart"},      // an ending the rules file adds
  };
  for (const Case& c : cases) {
    const fs::path entry = share.downloads() / c.folder / c.entry;
    fs::create_directories(entry.parent_path());
    writeFile(entry.parent_path() / "done.bin", "finished");
    writeFile(entry, "in progress");
    makeQuiet(entry.parent_path());
    makeQuiet(share.downloads() / c.folder);
  }
  for (const Case& c : cases) {
    const ItemState state = stateOf(c.folder);
    EXPECT_EQ(state.kind, ItemState::Kind::unfinished) << c.folder;
    EXPECT_EQ(state.reason, std::string(c.folder) + "/" + c.entry);
  }
  TransferSummary summary = pass();
  EXPECT_EQ(summary.moved, 0);
  EXPECT_EQ(summary.waiting, 4);
  EXPECT_THAT(lines, ElementsAre());
  EXPECT_EQ(engine->store().arrivals().size(), 4u);
  EXPECT_EQ(engine->store().arrivals().at("album").fingerprint, "");
  EXPECT_TRUE(fs::is_empty(share.nasFolder()));

  // The download finishes under its final name: watched from now.
  fs::rename(share.downloads() / "album/cd2/track.flac.aria2",
             share.downloads() / "album/cd2/track.flac");
  makeQuiet(share.downloads() / "album/cd2/track.flac");
  makeQuiet(share.downloads() / "album/cd2");
  const Instant before = Instant::now();
  EXPECT_EQ(pass().moved, 0);
  const ArrivalObservation seen = engine->store().arrivals().at("album");
  EXPECT_GE(seen.since.sinceReference, before.sinceReference);
  EXPECT_TRUE(seen.released);
  ageArrivals(share.stateDirectory(), 31);
  engine->reload();
  EXPECT_EQ(stateOf("album").kind, ItemState::Kind::ready);
  EXPECT_EQ(pass().moved, 1);
  EXPECT_EQ(readFile(share.nasFolder() / "album/cd2/track.flac"), "in progress");
  for (const char* held : {"season", "isos", "videos"}) {
    EXPECT_TRUE(present(share.downloads() / held)) << held;
  }
}

// A re-download that the browser numbered: the same bytes are removed
// locally, never published again; other bytes are numbered as before; and
// with the setting off, even the same bytes move as any item.
TEST_F(RulesPassTest, ANumberedReDownloadAlreadyOnTheNasIsRemovedLocally) {
  put("report.pdf", "the report");
  ASSERT_EQ(pass().moved, 1);

  put("report (1).pdf", "the report");
  put("report(2).pdf", "the report, changed");
  const TransferSummary summary = pass();
  EXPECT_EQ(summary.moved, 2);
  EXPECT_THAT(lines, Contains("report (1).pdf is already on the NAS as report.pdf; local copy "
                              "removed."));
  EXPECT_FALSE(present(share.downloads() / "report (1).pdf"));
  EXPECT_FALSE(present(share.nasFolder() / "report (1).pdf"));
  EXPECT_EQ(readFile(share.nasFolder() / "report.pdf"), "the report");
  EXPECT_EQ(readFile(share.nasFolder() / "report(2).pdf"), "the report, changed");
  const auto& receipts = engine->store().journal().receipts;
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[1].name, "report (1).pdf");
  EXPECT_EQ(receipts[1].targetName, "report.pdf");
  EXPECT_EQ(receipts[1].phase, Phase::complete);

  // Both arrived before one pass, the numbered one sorting first: the
  // original moves first, and the copy finds it there.
  put("memo.txt", "the memo");
  put("memo (1).txt", "the memo");
  EXPECT_EQ(pass().moved, 2);
  EXPECT_THAT(lines, Contains("memo (1).txt is already on the NAS as memo.txt; local copy "
                              "removed."));
  EXPECT_FALSE(present(share.nasFolder() / "memo (1).txt"));

  writeFile(config() / "Larkferry.conf", "[General]\nRemoveIdenticalRedownloads=false\n");
  put("report (3).pdf", "the report");
  EXPECT_EQ(pass().moved, 1);
  EXPECT_EQ(readFile(share.nasFolder() / "report (3).pdf"), "the report");
}

}  // namespace
}  // namespace larkferry::test
