// SPDX-License-Identifier: GPL-3.0-or-later
// An interrupted copy taken up by the next pass, on a declared share. The
// disk and the journal are laid out as a killed pass leaves them: a receipt
// in "copying" and its staging entry holding part of the copy. The staged
// file of an unchanged item is continued from the longest prefix read back
// equal to the item, in the same staging entry; what a changed or vanished
// item left staged is removed; a staging entry holding anything that is not
// the engine's own copy stays as it is, and is never continued.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/engine_steps.h"
#include "support/files.h"
#include "support/journal_fixture.h"
#include "support/sample_item.h"
#include "support/staging_entries.h"
#include "support/tree_image.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Three chunks of a copy and a bit: a prefix can end anywhere in it.
constexpr std::size_t kItemBytes = (9 << 20) + 4321;

// The bytes this process has written so far, by every thread
// (/proc/self/io's wchar: write calls and copy_file_range alike).
std::int64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") {
      return value;
    }
  }
  throw std::runtime_error("no wchar in /proc/self/io");
}

// What a killed copy left staged of the item's bytes `item`.
struct StagedPart {
  const char* label;
  std::function<std::string(const std::string& item)> payload;  // the staged bytes
  std::size_t proven;  // of them, the prefix equal to the item
};

void PrintTo(const StagedPart& part, std::ostream* out) {
  *out << part.label;
}

const StagedPart kStagedParts[] = {
    {"Empty", [](const std::string&) { return std::string(); }, 0},
    {"Half", [](const std::string& item) { return item.substr(0, item.size() / 2); },
     kItemBytes / 2},
    {"Whole", [](const std::string& item) { return item; }, kItemBytes},
    // Bytes that never reached the server whole, say, after a power cut:
    // the proof stops at the first that differs.
    {"WrongByteInTheFirstQuarter",
     [](const std::string& item) {
       std::string staged = item.substr(0, item.size() * 3 / 4);
       staged[item.size() / 4 + 5] ^= 0x5A;
       return staged;
     },
     kItemBytes / 4 + 5},
    {"ZerosAfterAPowerCut",
     [](const std::string& item) {
       std::string staged = item.substr(0, item.size() / 3);
       staged.append(1 << 20, '\0');
       return staged;
     },
     kItemBytes / 3},
};

class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() {
    writeFile(item(), patternBytes(kItemBytes, 3));
    makeQuiet(item());
  }

  fs::path item() const { return share_.downloads() / "film.mkv"; }

  // A receipt in "copying" for the item as it is now, and its staging
  // entry, made as the engine makes it, holding `payload` when given.
  TransferReceipt interruptedCopy(const std::optional<std::string>& payload) const {
    const JournalFixture fixture(share_);
    TransferReceipt receipt = fixture.receiptFor("film.mkv");
    fixture.record(receipt);
    fs::create_directory(fixture.staging(receipt));
    fs::permissions(fixture.staging(receipt), fs::perms::owner_all);
    if (payload) {
      writeFile(fixture.staged(receipt), *payload);
      fs::permissions(fixture.staged(receipt), fs::perms::owner_read | fs::perms::owner_write);
    }
    return receipt;
  }

  DeclaredShare share_;
  std::vector<std::string> lines_;
};

class ResumeFromTest : public ResumeTest, public ::testing::WithParamInterface<StagedPart> {};

TEST_P(ResumeFromTest, TheCopyContinuesFromTheProvenPrefixInTheSameStagingEntry) {
  const std::string bytes = readFile(item());
  const std::string staged = GetParam().payload(bytes);
  const TransferReceipt receipt = interruptedCopy(staged);
  const fs::path staging = share_.nasFolder() / receipt.stagingName();
  struct stat before {};
  ASSERT_EQ(::stat((staging / "payload").c_str(), &before), 0);

  // Just after the copy: the one staging entry is the interrupted one, and
  // its payload the very file that was staged, continued.
  std::vector<std::string> stagingAfterCopy;
  ino_t payloadAfterCopy = 0;
  std::vector<TransferProgress> progress;
  auto engine = share_.engine(&lines_,
                              {.afterCopy =
                                   [&] {
                                     stagingAfterCopy = stagingEntries(share_.nasFolder());
                                     struct stat after {};
                                     if (::stat((staging / "payload").c_str(), &after) == 0) {
                                       payloadAfterCopy = after.st_ino;
                                     }
                                   }},
                              EngineCallbacks{.progress = [&](const TransferProgress& report) {
                                progress.push_back(report);
                              }});
  const std::int64_t writtenBefore = bytesWritten();
  const TransferSummary summary = engine->run(PassKind::now);
  const std::int64_t written = bytesWritten() - writtenBefore;

  EXPECT_EQ(summary.moved, 1);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(readFile(share_.nasFolder() / "film.mkv"), bytes);
  EXPECT_FALSE(present(item()));
  EXPECT_EQ(stagingAfterCopy, std::vector<std::string>{receipt.stagingName()});
  EXPECT_EQ(payloadAfterCopy, before.st_ino);
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{});
  // The rest of the item, and the journal's few kilobytes.
  const auto rest = static_cast<std::int64_t>(kItemBytes - GetParam().proven);
  EXPECT_GE(written, rest);
  EXPECT_LE(written, rest + (256 << 10));
  // The copy's progress counts the whole item, the proven part first.
  std::int64_t copied = 0;
  for (const TransferProgress& report : progress) {
    if (report.stage == TransferStage::copying) {
      EXPECT_EQ(report.total, static_cast<std::int64_t>(kItemBytes));
      EXPECT_GE(report.done, copied);
      copied = report.done;
    }
  }
  EXPECT_EQ(copied, static_cast<std::int64_t>(kItemBytes));
  // The receipt taken up is the interrupted one, now complete.
  const auto receipts = engine->store().journal().receipts;
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts.front().id, receipt.id);
  EXPECT_EQ(receipts.front().phase, Phase::complete);
}

INSTANTIATE_TEST_SUITE_P(StagedParts, ResumeFromTest, ::testing::ValuesIn(kStagedParts),
                         [](const auto& part) { return std::string(part.param.label); });

// The staging entry of the interrupted copy, emptied of its payload, is
// still the item's: the copy starts from nothing in it.
TEST_F(ResumeTest, AnEmptyStagingEntryIsUsedAgain) {
  const TransferReceipt receipt = interruptedCopy(std::nullopt);
  std::vector<std::string> stagingAfterCopy;
  auto engine = share_.engine(
      &lines_, {.afterCopy = [&] { stagingAfterCopy = stagingEntries(share_.nasFolder()); }});
  EXPECT_EQ(engine->run(PassKind::now).moved, 1);
  EXPECT_EQ(stagingAfterCopy, std::vector<std::string>{receipt.stagingName()});
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{});
}

// What an item that changed or went away left staged is removed by the next
// pass; a changed item is copied afresh, never into the old copy, and its
// staging entry is made only once the old one is gone.
TEST_F(ResumeTest, AChangedItemsInterruptedCopyIsRemovedBeforeItsNewCopy) {
  const std::string bytes = readFile(item());
  const TransferReceipt receipt = interruptedCopy(bytes.substr(0, bytes.size() / 2));
  const std::string changed = "a different film";
  writeFile(item(), changed);
  makeQuiet(item());

  std::vector<std::string> stagingAfterCopy;
  auto engine = share_.engine(
      &lines_, {.afterCopy = [&] { stagingAfterCopy = stagingEntries(share_.nasFolder()); }});
  EXPECT_EQ(engine->run(PassKind::now).moved, 1);
  ASSERT_EQ(stagingAfterCopy.size(), 1u);
  EXPECT_NE(stagingAfterCopy.front(), receipt.stagingName());
  EXPECT_EQ(readFile(share_.nasFolder() / "film.mkv"), changed);
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{});
}

TEST_F(ResumeTest, AVanishedItemsInterruptedCopyIsRemoved) {
  const std::string bytes = readFile(item());
  interruptedCopy(bytes.substr(0, bytes.size() / 2));
  fs::remove(item());
  writeFile(share_.nasFolder() / "keep.txt", "someone else's");

  auto engine = share_.engine(&lines_);
  const TransferSummary summary = engine->run(PassKind::now);
  EXPECT_EQ(summary.moved, 0);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(listDirectory(share_.nasFolder()), std::vector<std::string>{"keep.txt"});
  // Once found gone, a later pass has nothing left to look for.
  EXPECT_EQ(engine->run(PassKind::now).failed, 0);
}

// Interrupted copies of the same unchanged item left by earlier releases,
// each under its own receipt: the newest is continued, the others removed,
// and the share ends with none.
TEST_F(ResumeTest, OfSeveralInterruptedCopiesOfAnItemOnlyTheNewestIsKept) {
  const std::string bytes = readFile(item());
  const TransferReceipt oldest = interruptedCopy(bytes.substr(0, 1000));
  const TransferReceipt older = interruptedCopy(bytes.substr(0, 2000));
  recoverAlone(*share_.engine());
  const TransferReceipt newest = interruptedCopy(bytes.substr(0, bytes.size() / 2));

  std::vector<std::string> stagingAfterCopy;
  auto engine = share_.engine(
      &lines_, {.afterCopy = [&] { stagingAfterCopy = stagingEntries(share_.nasFolder()); }});
  EXPECT_EQ(engine->run(PassKind::now).moved, 1);
  EXPECT_EQ(stagingAfterCopy, std::vector<std::string>{newest.stagingName()});
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{});
  EXPECT_EQ(readFile(share_.nasFolder() / "film.mkv"), bytes);
}

// No staging entry outlives the receipt that proves it the engine's own. An
// item whose copy was interrupted and that then waits (here, in use) while
// more moves finish than the journal keeps finished receipts: its abandoned
// receipt stays, so once the item changes the next pass, even of an engine
// started afresh, removes what it left staged. Settled, the receipt is then
// dropped like any old one.
TEST_F(ResumeTest, AnInterruptedCopyIsRemovedAfterMoreMovesThanTheJournalKeeps) {
  const std::string bytes = readFile(item());
  const TransferReceipt receipt = interruptedCopy(bytes.substr(0, bytes.size() / 2));
  constexpr int kOtherMoves = 201;  // past the 200 finished receipts the journal keeps
  for (int n = 0; n < kOtherMoves; ++n) {
    const fs::path other = share_.downloads() / ("note-" + std::to_string(n) + ".txt");
    writeFile(other, "note " + std::to_string(n));
    makeQuiet(other);
  }
  const auto journalIds = [&] {
    std::vector<std::string> ids;
    for (const TransferReceipt& kept : journalOnDisk(share_.stateDirectory()).receipts) {
      ids.push_back(kept.id);
    }
    return ids;
  };
  {
    const ChildProcess player(ChildSetup{.openFile = item()});
    EXPECT_EQ(share_.engine(&lines_)->run(PassKind::now).moved, kOtherMoves);
  }
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{receipt.stagingName()});
  EXPECT_EQ(std::ranges::count(journalIds(), receipt.id), 1);

  const std::string changed = "a different film";
  writeFile(item(), changed);
  makeQuiet(item());
  EXPECT_EQ(share_.engine(&lines_)->run(PassKind::now).moved, 1);
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{});
  EXPECT_EQ(readFile(share_.nasFolder() / "film.mkv"), changed);
  const std::vector<std::string> ids = journalIds();
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(std::ranges::count(ids, receipt.id), 0);
}

// A staging entry that holds anything but part of the item's copy is not
// the engine's to change: it is never continued and never removed, and the
// item moves through a staging entry of its own.
struct Foreign {
  const char* label;
  std::function<void(const fs::path& staging, const std::string& item)> make;
};

void PrintTo(const Foreign& foreign, std::ostream* out) {
  *out << foreign.label;
}

const Foreign kForeign[] = {
    {"AFileBesideThePayload",
     [](const fs::path& staging, const std::string& item) {
       writeFile(staging / "payload", item.substr(0, 100));
       writeFile(staging / "notes.txt", "someone's notes");
     }},
    {"APayloadLargerThanTheItem",
     [](const fs::path& staging, const std::string& item) {
       writeFile(staging / "payload", item + "and more");
     }},
    {"APayloadOfAnotherKind",
     [](const fs::path& staging, const std::string&) {
       writeFile(staging / "payload" / "inside", "a folder where the file would be");
     }},
    {"APayloadThatIsALink",
     [](const fs::path& staging, const std::string&) {
       fs::create_symlink("../keep.txt", staging / "payload");
     }},
};

class ForeignStagingTest : public ResumeTest, public ::testing::WithParamInterface<Foreign> {};

TEST_P(ForeignStagingTest, IsLeftAsItIs) {
  const std::string bytes = readFile(item());
  const TransferReceipt receipt = interruptedCopy(std::nullopt);
  const fs::path staging = share_.nasFolder() / receipt.stagingName();
  writeFile(share_.nasFolder() / "keep.txt", "someone else's");
  GetParam().make(staging, bytes);
  const TreeImage stagingBefore = imageOf(staging);

  auto engine = share_.engine(&lines_);
  EXPECT_EQ(engine->run(PassKind::now).moved, 1);
  EXPECT_EQ(readFile(share_.nasFolder() / "film.mkv"), bytes);
  EXPECT_EQ(imageOf(staging), stagingBefore);
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{receipt.stagingName()});
  EXPECT_EQ(readFile(share_.nasFolder() / "keep.txt"), "someone else's");
}

INSTANTIATE_TEST_SUITE_P(Contents, ForeignStagingTest, ::testing::ValuesIn(kForeign),
                         [](const auto& foreign) { return std::string(foreign.param.label); });

// A staging entry swapped for a link to a folder elsewhere is neither
// followed nor removed.
TEST_F(ResumeTest, AStagingEntryThatIsALinkIsNotFollowed) {
  const std::string bytes = readFile(item());
  const TransferReceipt receipt = interruptedCopy(std::nullopt);
  const fs::path staging = share_.nasFolder() / receipt.stagingName();
  fs::remove(staging);
  const fs::path elsewhere = share_.mountPoint() / "elsewhere";
  writeFile(elsewhere / "payload", bytes.substr(0, 100));
  fs::create_directory_symlink(elsewhere, staging);

  auto engine = share_.engine(&lines_);
  EXPECT_EQ(engine->run(PassKind::now).moved, 1);
  EXPECT_EQ(readFile(share_.nasFolder() / "film.mkv"), bytes);
  EXPECT_TRUE(fs::is_symlink(staging));
  EXPECT_EQ(readFile(elsewhere / "payload"), bytes.substr(0, 100));
}

// The user's stop during a continued copy rolls it back as any stopped copy
// is: the item stays whole in Downloads and its staging entry goes.
TEST_F(ResumeTest, AStopDuringTheContinuedCopyLeavesNothingStaged) {
  const std::string bytes = readFile(item());
  interruptedCopy(bytes.substr(0, bytes.size() / 2));
  for (const TransferStage stage : {TransferStage::copying, TransferStage::verifying}) {
    SCOPED_TRACE(stage == TransferStage::copying ? "copying" : "verifying");
    bool stop = false;
    bool copied = false;  // the verification after the copy has begun
    auto engine = share_.engine(
        &lines_, {},
        EngineCallbacks{.progress =
                            [&](const TransferProgress& report) {
                              const bool pastHalf =
                                  report.done > static_cast<std::int64_t>(kItemBytes) / 2;
                              copied = copied || (report.stage == TransferStage::copying &&
                                                  report.done == report.total);
                              stop = stop || (report.stage == stage && pastHalf &&
                                              (stage == TransferStage::copying || copied));
                            },
                        .stopRequested = [&] { return stop; }});
    const TransferSummary stopped = engine->run(PassKind::now);
    EXPECT_EQ(stopped.moved, 0);
    EXPECT_EQ(readFile(item()), bytes);
    EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{})
        << testing::PrintToString(lines_);
    for (const TransferReceipt& receipt : engine->store().journal().receipts) {
      EXPECT_EQ(receipt.phase, Phase::abandoned);
    }
    // Stopped again in its next copy, from nothing this time.
    interruptedCopy(bytes.substr(0, bytes.size() / 2));
  }
}

// A folder's interrupted copy is not continued: it is removed, proven the
// engine's own, and the folder copied again into the same staging entry.
TEST_F(ResumeTest, AFoldersInterruptedCopyIsCopiedAgainInItsStagingEntry) {
  const SampleItem album = makeSampleItem(share_.downloads(), ItemShape::kTree);
  const TreeImage albumImage = imageOf(share_.downloads() / album.name);
  const JournalFixture fixture(share_);
  const TransferReceipt receipt = fixture.crashAt(CrashPoint::whileCopying, album.name);
  fs::remove(item());

  std::vector<std::string> stagingAfterCopy;
  auto engine = share_.engine(
      &lines_, {.afterCopy = [&] { stagingAfterCopy = stagingEntries(share_.nasFolder()); }});
  EXPECT_EQ(engine->run(PassKind::now).moved, 1);
  EXPECT_EQ(stagingAfterCopy, std::vector<std::string>{receipt.stagingName()});
  EXPECT_EQ(imageOf(share_.nasFolder() / album.name), albumImage);
  EXPECT_EQ(stagingEntries(share_.nasFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace larkferry::test
