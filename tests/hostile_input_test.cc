// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile surroundings: links where the engine expects folders (also swapped
// in between two steps), awkward names, a journal that points outside the
// item, a second pass at the same time and another writer on the share.
// Each must end with a clear message or a clean move, and nothing lost.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/content_tree.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/journal_fixture.h"
#include "support/sentences.h"
#include "support/traced_run.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Runs the engine on a declared share where report.pdf waits in Downloads, and disturbs the pass
// at a chosen step. The hooks afterCopy, afterCommit and beforeRemoval call back from inside a
// pass, so a swap made there falls between two of its steps. Afterwards the tests check the
// summary counts, the reported lines and where the item's bytes now lie. Tests that loop over
// variants build a new share for each round, so one round's leftovers cannot affect the next.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The bytes of the file at `path`, or "" when no file is there.
std::string bytesAt(const fs::path& path) {
  // symlink_status does not follow a link at the path itself, so a link counts as no file even
  // when it leads to the right bytes. The error_code form keeps a missing path from throwing.
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error)) ? readFile(path) : "";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

// A declared share with report.pdf waiting in Downloads and keep.txt already
// on the share.
class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(share_.downloads() / "report.pdf", kReport);
    makeQuiet(share_.downloads() / "report.pdf");
    writeFile(share_.nasFolder() / "keep.txt", "kept\n");
    rebuildWith({});
  }

  // A fresh engine_ built with `hooks`, where no process ever holds an item.
  void rebuildWith(StepHooks hooks) {
    hooks.inUseOverride = [](const fs::path&) { return false; };
    engine_ = share_.engine(&lines_, std::move(hooks));
  }

  fs::path local() const { return share_.downloads() / "report.pdf"; }
  fs::path published(const std::string& name = "report.pdf") const {
    return share_.nasFolder() / name;
  }

  // The receipt the engine is working on.
  TransferReceipt active() const {
    for (const auto& receipt : engine_->store().journal().receipts) {
      if (receipt.isActive()) {
        return receipt;
      }
    }
    throw std::runtime_error("no active receipt");
  }

  // Nothing lost: the item's bytes are at one of `places`, and the share's
  // own entry is unchanged.
  void expectSafe(const std::vector<fs::path>& places) const {
    // Whole contents are compared, so a partial copy does not count. A test that names a single
    // place demands the item exactly there.
    EXPECT_TRUE(std::any_of(places.begin(), places.end(), [&](const fs::path& place) {
      return bytesAt(place) == kReport;
    })) << "report.pdf is lost";
    EXPECT_EQ(readFile(share_.nasFolder() / "keep.txt"), "kept\n");
  }

  const std::string kReport = patternBytes(6000, 5);
  DeclaredShare share_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first, while the share and the lines it was given a pointer to
  // still exist.
  std::unique_ptr<DownloadsTransferEngine> engine_;
};

// ---- Links where folders belong --------------------------------------------

TEST_F(Hostile, DownloadsThatIsALinkIsRefusedWholesale) {
  fs::rename(share_.downloads(), share_.home() / "Downloads.real");
  // The target is relative and resolves from the home folder, so the link leads to the renamed
  // folder with the item still in it.
  fs::create_directory_symlink("Downloads.real", share_.downloads());
  try {
    // The refusal leaves run() as an exception instead of being counted as one failed item, since
    // it concerns the whole pass.
    engine_->run(PassKind::now);
    FAIL() << "the pass went on";
  } catch (const TransferFailure& failure) {
    EXPECT_TRUE(failure.message().starts_with("Downloads must be a normal local folder."))
        << failure.message();
  }
  expectSafe({share_.home() / "Downloads.real" / "report.pdf"});
  EXPECT_FALSE(fs::exists(published()));
}

TEST_F(Hostile, DownloadsSwappedForALinkDuringTheCopyKeepsTheLocalItem) {
  rebuildWith({.afterCopy = [&] {
    fs::rename(share_.downloads(), share_.home() / "Downloads.real");
    fs::create_directory_symlink("Downloads.real", share_.downloads());
  }});
  EXPECT_EQ(engine_->run(PassKind::now).failed, 1);
  EXPECT_TRUE(contains(lines_, sentence::kHoldingArea)) << joined(lines_);
  expectSafe({share_.home() / "Downloads.real" / "report.pdf"});
  EXPECT_EQ(bytesAt(published()), kReport);

  rebuildWith({});
  EXPECT_THROW(engine_->run(PassKind::now), TransferFailure);  // Downloads is a link: refused
  expectSafe({share_.home() / "Downloads.real" / "report.pdf"});
}

TEST_F(Hostile, AHoldingFolderThatIsALinkOrAFileIsNeverUsed) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "file");
    DeclaredShare share;
    writeFile(share.downloads() / "report.pdf", kReport);
    makeQuiet(share.downloads() / "report.pdf");
    std::vector<std::string> lines;
    const fs::path decoy = share.home() / "decoy";
    fs::create_directory(decoy);
    const auto engine = share.engine(&lines, {.afterCommit = [&] {
      const fs::path holding =
          share.downloads() / journalOnDisk(share.stateDirectory()).receipts.front().holdingName();
      if (link) {
        fs::create_directory_symlink(decoy, holding);
      } else {
        writeFile(holding, "not a folder");
      }
    }});
    EXPECT_EQ(engine->run(PassKind::now).failed, 1);
    EXPECT_TRUE(contains(lines, sentence::kHoldingArea)) << joined(lines);
    EXPECT_EQ(bytesAt(share.downloads() / "report.pdf"), kReport);
    EXPECT_TRUE(fs::is_empty(decoy));
  }
}

TEST_F(Hostile, AHoldingFolderSwappedForALinkBeforeTheRemovalRemovesNothingOfTheItem) {
  // The held item moves away with its folder; the link leads to another file
  // under the held item's name.
  const fs::path decoy = share_.home() / "decoy";
  fs::create_directory(decoy);
  writeFile(decoy / "payload", "someone else's file");
  fs::path movedHolding;
  rebuildWith({.beforeRemoval = [&] {
    const fs::path holding = share_.downloads() / active().holdingName();
    movedHolding = share_.home() / "moved-holding";
    fs::rename(holding, movedHolding);
    fs::create_directory_symlink(decoy, holding);
  }});
  EXPECT_EQ(engine_->run(PassKind::now).failed, 1);
  EXPECT_TRUE(contains(lines_, "A file changed before cleanup. Local contents are retained."))
      << joined(lines_);
  expectSafe({movedHolding / "payload"});
  EXPECT_EQ(bytesAt(published()), kReport);
  // The other file is not lost either: at most put where the item was.
  EXPECT_TRUE(bytesAt(decoy / "payload") == "someone else's file" ||
              bytesAt(local()) == "someone else's file");
}

TEST_F(Hostile, AStagingEntrySwappedForALinkDuringTheCopyIsNeverFlushedOrPublished) {
  const fs::path other = share_.home().parent_path() / "other";
  rebuildWith({.afterCopy = [&] {
    const fs::path staging = share_.nasFolder() / active().stagingName();
    fs::rename(staging, other);
    fs::create_directory_symlink(other, staging);
  }});
  EXPECT_EQ(engine_->run(PassKind::now).failed, 1);
  EXPECT_TRUE(contains(
      lines_, "Open directory failed for " + share_.nasFolder().string() + "/.nas-download-copy-"))
      << joined(lines_);
  EXPECT_TRUE(contains(lines_, "Too many levels of symbolic links.")) << joined(lines_);
  expectSafe({local()});
  EXPECT_FALSE(fs::exists(published()));

  // The next pass leaves the link and what it leads to alone and moves the
  // item through a staging entry of its own.
  rebuildWith({});
  const ContentTree linked = contentTree(other);
  lines_.clear();
  EXPECT_EQ(engine_->run(PassKind::now).moved, 1) << joined(lines_);
  EXPECT_TRUE(bytesAt(published()) == kReport);
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_EQ(contentTree(other), linked);
}

TEST_F(Hostile, ADestinationReachedThroughALinkIsNeverWrittenTo) {
  const fs::path real = share_.mountPoint() / "Transfers.real";
  fs::rename(share_.nasFolder(), real);
  fs::create_directory_symlink("Transfers.real", share_.nasFolder());
  const TransferSummary summary = engine_->run(PassKind::now);
  // The link is there before the pass starts, so nothing is begun and the item stays in Downloads.
  EXPECT_EQ(summary.moved, 0);
  EXPECT_TRUE(contains(lines_, "NAS unavailable. Local downloads are retained")) << joined(lines_);
  expectSafe({local()});
  // The one entry is keep.txt; a staging entry written through the link would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 1);
}

TEST_F(Hostile, ADestinationSwappedForALinkDuringTheCopyStopsBeforePublishing) {
  const fs::path real = share_.mountPoint() / "Transfers.real";
  rebuildWith({.afterCopy = [&] {
    fs::rename(share_.nasFolder(), real);
    fs::create_directory_symlink("Transfers.real", share_.nasFolder());
  }});
  EXPECT_EQ(engine_->run(PassKind::now).failed, 1);
  EXPECT_TRUE(contains(lines_,
                       "Waiting: The NAS destination must be separate from local "
                       "Downloads and must not pass through a symbolic link."))
      << joined(lines_);
  expectSafe({local()});
  EXPECT_FALSE(fs::exists(real / "report.pdf"));
  EXPECT_EQ(active().phase, Phase::copying);
}

// ---- Names -----------------------------------------------------------------

TEST(HostileNames, AwkwardNamesMoveUnderTheirOwnNameAndOthersStayLocal) {
  DeclaredShare share;
  const std::vector<std::string> movable = {"two\nlines.txt", "-rf.txt", " leading space.txt",
                                            std::string(251, 'n') + ".txt"};
  const std::string notUtf8 = "caf\xe9.txt";
  for (const auto& name : movable) {
    writeFile(share.downloads() / name, "bytes of " + name);
    makeQuiet(share.downloads() / name);
  }
  writeFile(share.downloads() / notUtf8, "latin-1");
  makeQuiet(share.downloads() / notUtf8);
  share.engine();  // chooses the NAS folder

  // Through the command-line front, whose output carries the names.
  const RunOutcome run = runCommand({LARKFERRY_CTL, "--home", share.home().string(), "--state-dir",
                                     share.stateDirectory().string(), "--mount-table",
                                     share.mountinfo().string(), "run", "--now"},
                                    std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("4 moved · 1 waiting"), std::string::npos) << run.out;
  for (const auto& name : movable) {
    EXPECT_EQ(bytesAt(share.nasFolder() / name), "bytes of " + name) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(share.downloads() / name))) << name;
  }
  // A name the journal cannot hold as text is never moved.
  EXPECT_EQ(readFile(share.downloads() / notUtf8), "latin-1");
  EXPECT_FALSE(fs::exists(share.nasFolder() / notUtf8));
}

TEST(HostileNames, ALongestNameWhoseNumberedNameIsTooLongMovesUnderAShortenedStem) {
  DeclaredShare share;
  const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes
  writeFile(share.downloads() / name, "mine");
  makeQuiet(share.downloads() / name);
  // The same name is taken on the share, which forces a numbered one. Adding " (2)" would give 255
  // + 4 = 259 bytes, so the stem is cut from 251 to 247: 247 + 4 + 4 = 255.
  writeFile(share.nasFolder() / name, "already there");
  std::vector<std::string> lines;
  auto engine = share.engine(&lines);
  EXPECT_EQ(engine->run(PassKind::now).moved, 1) << joined(lines);
  EXPECT_EQ(readFile(share.nasFolder() / (std::string(247, 'n') + " (2).txt")), "mine");
  EXPECT_EQ(readFile(share.nasFolder() / name), "already there");
  EXPECT_FALSE(fs::exists(share.downloads() / name));
}

// ---- A journal that points outside the item ---------------------------------

TEST(HostileJournal, AnEntryWhoseKeysLeaveTheItemIsRefusedOrHarmless) {
  struct Edit {
    const char* map;  // "contents" or "identities"
    std::string key;  // "{outside}" stands for the absolute path of a file beside the world
    bool refused;
  };
  const Edit edits[] = {
      {"contents", "../outside", true},      {"contents", "{outside}", true},
      {"contents", "a/../../outside", true}, {"identities", "../outside", false},
      {"identities", "{outside}", false},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(std::string(edit.map) + " key " + edit.key);
    DeclaredShare share;
    const std::string report = patternBytes(6000, 5);
    writeFile(share.downloads() / "report.pdf", report);
    makeQuiet(share.downloads() / "report.pdf");
    const fs::path outside = share.home().parent_path() / "outside";
    writeFile(outside, "outside the item\n");
    std::vector<std::string> lines;
    // A receipt stopped after its publication, then edited.
    share.engine(&lines, {.afterCommit = [] { throw std::runtime_error("stopped"); }})
        ->run(PassKind::now);
    const auto engine = share.engine(&lines);
    const fs::path journalFile = share.stateDirectory() / "downloads-transfers.json";
    nlohmann::json journal = nlohmann::json::parse(readFile(journalFile));
    auto& receipt = journal["receipts"][0];
    const std::string key = edit.key == "{outside}" ? outside.string() : edit.key;
    receipt[edit.map][key] = receipt[edit.map][""];
    writeFile(journalFile, journal.dump(2));

    lines.clear();
    try {
      engine->run(PassKind::now);
      EXPECT_FALSE(edit.refused) << "the pass went on";
      // Read, the entry cannot match the local item, which is then moved
      // afresh: the share already holds its bytes.
      EXPECT_TRUE(contains(lines, "report.pdf changed after copying.")) << joined(lines);
    } catch (const TransferFailure& failure) {
      EXPECT_TRUE(edit.refused) << failure.message();
      EXPECT_EQ(failure.message(),
                "The transfer journal contains an invalid entry. No local files were removed.");
      EXPECT_EQ(bytesAt(share.downloads() / "report.pdf"), report);
    }
    EXPECT_EQ(readFile(outside), "outside the item\n");
    EXPECT_EQ(bytesAt(share.nasFolder() / "report.pdf"), report);
    EXPECT_EQ(std::distance(fs::directory_iterator(share.nasFolder()), fs::directory_iterator()),
              1);
  }
}

// ---- Others at work at the same time ----------------------------------------

TEST_F(Hostile, ASecondPassWhileOneIsRunningIsToldAndChangesNothing) {
  if (const std::string why = tracingUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto command = [&] {
    return std::vector<std::string>{LARKFERRY_CTL,
                                    "--home",
                                    share_.home().string(),
                                    "--state-dir",
                                    share_.stateDirectory().string(),
                                    "--mount-table",
                                    share_.mountinfo().string(),
                                    "run",
                                    "--now"};
  };
  // The first pass lingers for two seconds at its publication.
  TraceRequest first;
  first.command = command();
  first.syscalls = "renameat2";
  first.faults = {Fault{"renameat2", "delay_enter=2s", 1}};
  first.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  RunOutcome firstResult;
  std::thread running([&] { firstResult = runTraced(first); });

  // The journal's steps go to its log until the pass ends.
  const auto journal = [&] {
    std::string text;
    for (const char* name : {"downloads-transfers.json", "downloads-transfers.log"}) {
      const fs::path path = share_.stateDirectory() / name;
      text += fs::exists(path) ? readFile(path) : "";
    }
    return text;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (journal().find("\"verified\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string before = journal();
  const RunOutcome second = runCommand(command(), std::chrono::seconds(60));
  const std::string after = journal();
  running.join();

  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Another folder operation is running. Downloads will be retried later.\n");
  EXPECT_EQ(after, before) << "the second pass wrote the journal";
  EXPECT_EQ(firstResult.status, 0) << firstResult.out << firstResult.err;
  EXPECT_EQ(bytesAt(published()), kReport);
  EXPECT_FALSE(fs::exists(local()));
}

TEST_F(Hostile, ANameTakenOnTheShareBeforePublicationIsNeverOverwritten) {
  for (const bool byCopy : {false, true}) {
    SCOPED_TRACE(byCopy ? "publication by copy" : "publication by rename");
    DeclaredShare share;
    writeFile(share.downloads() / "report.pdf", kReport);
    makeQuiet(share.downloads() / "report.pdf");
    std::vector<std::string> lines;
    std::unique_ptr<DownloadsTransferEngine> engine;
    StepHooks hooks;
    if (byCopy) {
      // As on a share without an exclusive rename: the copy path itself.
      hooks.publicationOverride = [&](const fs::path& source, const fs::path& target,
                                      const ContentManifest& contents, const LockHeld& lock) {
        engine->publisher().copyExclusiveContents(source, target, contents, lock);
      };
    }
    // Another machine writes the very name chosen for the copy.
    StepHooks writing = hooks;
    writing.afterCopy = [&] { writeFile(share.nasFolder() / "report.pdf", "the other writer's"); };
    engine = share.engine(&lines, writing);
    EXPECT_EQ(engine->run(PassKind::now).failed, 1);
    EXPECT_TRUE(contains(lines, byCopy ? "Create NAS file without overwriting failed for "
                                       : "Publish without overwriting failed for "))
        << joined(lines);
    EXPECT_EQ(readFile(share.nasFolder() / "report.pdf"), "the other writer's");
    EXPECT_EQ(readFile(share.downloads() / "report.pdf"), kReport);

    // The next pass gives up the taken name and publishes under another.
    engine = share.engine(&lines, hooks);
    lines.clear();
    EXPECT_EQ(engine->run(PassKind::now).moved, 1);
    EXPECT_TRUE(contains(lines, "A destination name was taken while copying report.pdf."))
        << joined(lines);
    EXPECT_EQ(readFile(share.nasFolder() / "report.pdf"), "the other writer's");
    EXPECT_EQ(readFile(share.nasFolder() / "report (2).pdf"), kReport);
    EXPECT_FALSE(fs::exists(share.downloads() / "report.pdf"));
  }
}

}  // namespace
}  // namespace larkferry::test
