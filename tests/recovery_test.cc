// SPDX-License-Identifier: GPL-3.0-or-later
// Recovery of transfers that stopped part-way: every stopping point of a
// transfer is laid out on disk with the journal it had written, and a fresh
// engine, knowing nothing of what happened before, takes it up.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/declared_share.h"
#include "support/engine_steps.h"
#include "support/failure_text.h"
#include "support/journal_fixture.h"
#include "support/sample_item.h"
#include "support/tree_image.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// What a fresh engine's journal says of the receipt `id` (none when absent).
std::optional<Phase> phaseOnDisk(const DeclaredShare& share, const std::string& id) {
  const auto engine = share.engine();
  for (const auto& receipt : engine->store().journal().receipts) {
    if (receipt.id == id) {
      return receipt.phase;
    }
  }
  return std::nullopt;
}

std::string interruptedLine(const std::string& name) {
  return "Interrupted copy of " + name + " retained on the NAS. The local item can be retried.";
}

// In the crash table this line is expected directly before the moved line, because the cut-short
// entry has to leave the name before the item can be published there.
std::string republishedLine(const std::string& name, const fs::path& target) {
  return "Removed the interrupted copy of " + name + " at " + target.string() +
         "; publishing it again.";
}

std::string nameTakenLine(const std::string& name) {
  return "A destination name was taken while copying " + name +
         ". Existing copies are retained; retrying with a new name.";
}

// Entries that were on the NAS before a transfer began: they must survive
// every recovery byte for byte.
void addUnrelatedNASEntries(const DeclaredShare& share) {
  // A file, a folder with a file in it and a link give the snapshots one entry of each sort. The
  // link's text is relative, so it resolves against the NAS folder itself.
  writeFile(share.nasFolder() / "keep.txt", "someone else's file");
  writeFile(share.nasFolder() / "older" / "notes.txt", "older notes");
  fs::create_directory_symlink("older", share.nasFolder() / "older-link");
}

// Every entry of `before` is still in `after`, unchanged.
::testing::AssertionResult keeps(const TreeImage& before, const TreeImage& after) {
  // Walking `before` alone makes the check one-sided on purpose: entries that are new in `after`,
  // such as the published item or a retained staging folder, pass. An empty `before` would accept
  // anything.
  for (const auto& [key, value] : before) {
    const auto found = after.find(key);
    if (found == after.end()) {
      // The walk stops at the first difference, so a failure names one entry even when several are
      // gone or changed.
      return ::testing::AssertionFailure() << key << " is gone";
    }
    if (found->second != value) {
      return ::testing::AssertionFailure() << key << " changed";
    }
  }
  return ::testing::AssertionSuccess();
}

// Each value stands for the whole expected log of one recovery, not for a single line:
// `republished` means two lines, the removal and then the move.
enum class Line { none, moved, republished, interrupted, nameTaken };
// `partial` means the entry must be just as the crash left it and must also differ from the whole
// item.
enum class Published { absent, complete, partial };

struct CrashRow {
  const char* label;
  CrashPoint point;
  std::optional<Phase> phaseAfter;  // none when no receipt was ever written
  Line line;
  std::int64_t moved;  // 1 when recovery finishes the item
  // Kept apart from `moved` because the two can differ: in the AfterRemoval row the item counts as
  // moved (1), yet recovery frees 0 bytes, since the local item was gone before it began.
  bool freesBytes;     // recovery itself removes the local item
  Published published;
  // When true, the staging folder must also be unchanged by recovery; when false, it must be gone.
  bool stagingRemains;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CrashRow. It makes a failing row show up by its label instead of a dump of its bytes.
void PrintTo(const CrashRow& row, std::ostream* out) {
  *out << row.label;
}

const CrashRow kCrashTable[] = {
    {"BeforeFirstReceipt", CrashPoint::beforeFirstReceipt, std::nullopt, Line::none, 0, false,
     Published::absent, false},
    {"WhileCopying", CrashPoint::whileCopying, Phase::abandoned, Line::interrupted, 0, false,
     Published::absent, true},
    {"AfterVerified", CrashPoint::afterVerified, Phase::complete, Line::moved, 1, true,
     Published::complete, false},
    {"AfterRenamePublication", CrashPoint::afterRenamePublication, Phase::complete, Line::moved, 1,
     true, Published::complete, false},
    {"AfterCopyPublication", CrashPoint::afterCopyPublication, Phase::complete, Line::moved, 1,
     true, Published::complete, false},
    // A journal without the publication mark cannot tell its own copy from
    // someone else's entry: both stay, as they always did.
    {"DuringCopyPublication", CrashPoint::duringCopyPublication, Phase::abandoned, Line::nameTaken,
     0, false, Published::partial, true},
    {"CopyPublicationBegun", CrashPoint::copyPublicationBegun, Phase::complete, Line::moved, 1,
     true, Published::complete, false},
    // The empty entry the exclusive create made, before its identity was
    // saved: removing it loses nothing.
    {"CopyPublicationCreated", CrashPoint::copyPublicationCreated, Phase::complete,
     Line::republished, 1, true, Published::complete, false},
    // The journaled entry, holding only bytes the staged payload holds too.
    {"CopyPublicationCutShort", CrashPoint::copyPublicationPartial, Phase::complete,
     Line::republished, 1, true, Published::complete, false},
    {"AfterCommitted", CrashPoint::afterCommitted, Phase::complete, Line::moved, 1, true,
     Published::complete, false},
    {"AfterHoldingBeforeMove", CrashPoint::afterHoldingBeforeMove, Phase::complete, Line::moved, 1,
     true, Published::complete, false},
    {"AfterHoldingMove", CrashPoint::afterHoldingMove, Phase::complete, Line::moved, 1, true,
     Published::complete, false},
    // The item is already gone: finished with nothing freed and nothing logged.
    {"AfterRemoval", CrashPoint::afterRemoval, Phase::complete, Line::none, 1, false,
     Published::complete, false},
};

class CrashTableTest : public ::testing::TestWithParam<std::tuple<CrashRow, ItemShape>> {
 protected:
  // `kind()` may be called before the members are ready because it reads just the test parameter,
  // which GoogleTest sets before it constructs the fixture.
  CrashTableTest()
      : row_(std::get<0>(GetParam())), item_(makeSampleItem(share_.downloads(), kind())) {
    // The unrelated entries go in before the NAS image is taken, and both images are taken before
    // a test lays out its crash. In another order the baseline would lack the entries to protect
    // or would include the transfer's own leftovers.
    addUnrelatedNASEntries(share_);
    itemImage_ = imageOf(share_.downloads() / item_.name);
    nasBefore_ = imageOf(share_.nasFolder());
  }

  ItemShape kind() const { return std::get<1>(GetParam()); }

  // Members are initialised in the order of declaration, and `item_` is created inside the
  // downloads folder of `share_`, so `share_` has to stay above it.
  DeclaredShare share_;
  // A reference is enough: it points into the parameter, which GoogleTest keeps alive for as long
  // as the test runs.
  const CrashRow& row_;
  const SampleItem item_;
  TreeImage itemImage_;
  TreeImage nasBefore_;
};

TEST_P(CrashTableTest, FreshEngineRecoversToASafeEnd) {
  const JournalFixture fixture(share_);
  const TransferReceipt receipt = fixture.crashAt(row_.point, item_.name);
  const TreeImage stagingBefore = imageOf(fixture.staging(receipt));
  const TreeImage publishedBefore = imageOf(fixture.published(receipt));

  std::vector<std::string> lines;
  const TransferSummary summary = recoverAlone(*share_.engine(&lines));

  EXPECT_EQ(summary, (TransferSummary{row_.moved, 0, 0, row_.freesBytes ? item_.fileBytes : 0}));
  std::vector<std::string> expectedLines;
  switch (row_.line) {
    case Line::none:
      break;
    case Line::moved:
      expectedLines.push_back(movedLine(item_.name, fixture.published(receipt)));
      break;
    case Line::republished:
      expectedLines.push_back(republishedLine(item_.name, fixture.published(receipt)));
      expectedLines.push_back(movedLine(item_.name, fixture.published(receipt)));
      break;
    case Line::interrupted:
      expectedLines.push_back(interruptedLine(item_.name));
      break;
    case Line::nameTaken:
      expectedLines.push_back(nameTakenLine(item_.name));
      break;
  }
  EXPECT_EQ(lines, expectedLines);
  EXPECT_EQ(phaseOnDisk(share_, receipt.id), row_.phaseAfter);

  if (row_.moved == 1) {
    EXPECT_FALSE(present(fixture.local(receipt)));
  } else {
    EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);
  }
  switch (row_.published) {
    case Published::absent:
      EXPECT_FALSE(present(fixture.published(receipt)));
      break;
    case Published::complete:
      EXPECT_EQ(imageOf(fixture.published(receipt)), itemImage_);
      break;
    case Published::partial:
      EXPECT_EQ(imageOf(fixture.published(receipt)), publishedBefore);
      EXPECT_NE(publishedBefore, itemImage_);
      break;
  }
  if (row_.stagingRemains) {
    EXPECT_EQ(imageOf(fixture.staging(receipt)), stagingBefore);
  } else {
    EXPECT_FALSE(present(fixture.staging(receipt)));
  }
  EXPECT_FALSE(present(fixture.holding(receipt)));
  EXPECT_TRUE(keeps(nasBefore_, imageOf(share_.nasFolder())));
}

// Whatever the stopping point, one more pass ends with the item moved exactly
// once, complete on the NAS, and nothing of anyone else's disturbed.
TEST_P(CrashTableTest, NextPassEndsWithTheItemMovedOnce) {
  const JournalFixture fixture(share_);
  fixture.crashAt(row_.point, item_.name);

  std::vector<std::string> lines;
  const auto engine = share_.engine(&lines);
  const TransferSummary summary = engine->run(PassKind::now);

  EXPECT_EQ(summary.moved, 1);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(summary.waiting, 0);
  EXPECT_FALSE(present(share_.downloads() / item_.name));
  int complete = 0;
  for (const auto& receipt : engine->store().journal().receipts) {
    EXPECT_FALSE(receipt.isActive()) << toText(receipt.phase);
    if (receipt.phase == Phase::complete) {
      ++complete;
      EXPECT_EQ(imageOf(share_.nasFolder() / receipt.targetName), itemImage_);
    }
  }
  EXPECT_EQ(complete, 1);
  EXPECT_TRUE(keeps(nasBefore_, imageOf(share_.nasFolder())));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("Waiting:"); }));
}

INSTANTIATE_TEST_SUITE_P(
    EveryStoppingPoint, CrashTableTest,
    ::testing::Combine(::testing::ValuesIn(kCrashTable),
                       ::testing::Values(ItemShape::kFile, ItemShape::kTree)),
    [](const ::testing::TestParamInfo<std::tuple<CrashRow, ItemShape>>& param) {
      return std::string(std::get<0>(param.param).label) + shapeName(std::get<1>(param.param));
    });

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() : item_(makeSampleItem(share_.downloads(), ItemShape::kTree)) {
    addUnrelatedNASEntries(share_);
    itemImage_ = imageOf(share_.downloads() / item_.name);
    nasBefore_ = imageOf(share_.nasFolder());
  }

  // One recovery by a fresh engine.
  TransferSummary recover(std::vector<std::string>* lines = nullptr) {
    return recoverAlone(*share_.engine(lines));
  }

  DeclaredShare share_;
  const SampleItem item_;
  TreeImage itemImage_;
  TreeImage nasBefore_;
};

TEST_F(RecoveryTest, TerminalReceiptsAreLeftAlone) {
  const JournalFixture fixture(share_);
  TransferReceipt done = fixture.receiptFor(item_.name);
  done.phase = Phase::complete;
  fixture.record(done);
  TransferReceipt given = fixture.receiptFor(item_.name);
  given.phase = Phase::abandoned;
  fixture.record(given);
  const std::string journal = readFile(share_.stateDirectory() / "downloads-transfers.json");

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), TransferSummary{});

  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(readFile(share_.stateDirectory() / "downloads-transfers.json"), journal);
  EXPECT_EQ(imageOf(share_.downloads() / item_.name), itemImage_);
}

TEST_F(RecoveryTest, UnreachableShareWaitsUnchangedUntilItReturns) {
  const JournalFixture fixture(share_);
  const TransferReceipt receipt = fixture.crashAt(CrashPoint::afterVerified, item_.name);
  const TreeImage staged = imageOf(fixture.staged(receipt));
  const auto waitsUnchanged = [&](const std::string& reason) {
    std::vector<std::string> lines;
    EXPECT_EQ(recover(&lines), (TransferSummary{0, 0, 1, 0}));
    EXPECT_EQ(lines, std::vector<std::string>{"Waiting: " + reason});
    EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::verified);
    EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);
    EXPECT_EQ(imageOf(fixture.staged(receipt)), staged);
    EXPECT_FALSE(present(fixture.published(receipt)));
  };

  // Unmounted, the folder left behind is an ordinary local one.
  share_.unmount();
  waitsUnchanged("Choose a folder on a mounted network share, rather than a local disk.");
  waitsUnchanged("Choose a folder on a mounted network share, rather than a local disk.");
  // Another share mounted at the same place is no better.
  share_.mount("//otherserver/share");
  waitsUnchanged(
      "The expected NAS share is not mounted at this destination. Local downloads will stay on "
      "this computer.");

  share_.mount();
  EXPECT_EQ(recover(), (TransferSummary{1, 0, 0, item_.fileBytes}));
  EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::complete);
  EXPECT_EQ(imageOf(fixture.published(receipt)), itemImage_);
}

TEST_F(RecoveryTest, StagedCopyThatNoLongerMatchesIsNeverPublished) {
  const JournalFixture fixture(share_);
  const TransferReceipt receipt = fixture.crashAt(CrashPoint::afterVerified, item_.name);
  appendToFile(fixture.staged(receipt) / "a.jpg", " damaged on the share");
  const TreeImage staged = imageOf(fixture.staged(receipt));

  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> lines;
    EXPECT_EQ(recover(&lines), (TransferSummary{0, 0, 1, 0}));
    EXPECT_EQ(lines, std::vector<std::string>{"Waiting: The staged copy failed verification; "
                                              "local contents are retained."});
    EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::verified);
  }
  EXPECT_FALSE(present(fixture.published(receipt)));
  EXPECT_EQ(imageOf(fixture.staged(receipt)), staged);
  EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);

  // The pass leaves the item alone while its receipt waits.
  const TransferSummary pass = share_.engine()->run(PassKind::now);
  EXPECT_EQ(pass, (TransferSummary{0, 1, 1, 0}));
  EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);
}

TEST_F(RecoveryTest, NameTakenByAnUnrelatedEntryAbandonsAndKeepsBoth) {
  const JournalFixture fixture(share_);
  const TransferReceipt receipt = fixture.crashAt(CrashPoint::afterVerified, item_.name);
  writeFile(fixture.published(receipt), "another machine's upload");
  const TreeImage staged = imageOf(fixture.staged(receipt));

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), TransferSummary{});

  EXPECT_EQ(lines, std::vector<std::string>{nameTakenLine(item_.name)});
  EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::abandoned);
  EXPECT_EQ(readFile(fixture.published(receipt)), "another machine's upload");
  EXPECT_EQ(imageOf(fixture.staged(receipt)), staged);
  EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);
  EXPECT_TRUE(keeps(nasBefore_, imageOf(share_.nasFolder())));
}

// An entry at a name the journal marks as a publication by copy in progress
// is removed only when it is provably that copy cut short. Each case here
// fails one part of the proof: the entry, as it is, must stay byte for byte,
// with the staged payload and the local item, and the receipt is abandoned.
enum class Mark {
  begun,          // the copy begun, no identity journaled
  identityFound,  // with the identity of what is at the name now
  byPlace,        // as `place` made it
};

// `place` puts an entry at the published name and `mark` says what the journal then claims about
// it.
struct ForeignCase {
  const char* label;
  Mark mark;
  // A `std::function` rather than a function pointer, because the callables made by `ownCopyThen`
  // carry captured state.
  std::function<void(const JournalFixture&, TransferReceipt&)> place;
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
  *out << c.label;
}

// Takes the set-up and helpers of RecoveryTest and adds the parameter, which a plain TEST_F
// fixture does not have.
class ForeignEntryAtAMarkedName : public RecoveryTest,
                                  public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignEntryAtAMarkedName, IsNeverTouched) {
  const JournalFixture fixture(share_);
  TransferReceipt receipt = fixture.crashAt(CrashPoint::copyPublicationBegun, item_.name);
  GetParam().place(fixture, receipt);
  if (GetParam().mark != Mark::byPlace) {
    fixture.markPublication(receipt, GetParam().mark == Mark::identityFound);
  }
  fixture.record(receipt);
  const TreeImage found = imageOf(fixture.published(receipt));
  const std::uint64_t foundInode = inodeOf(fixture.published(receipt));
  const TreeImage staged = imageOf(fixture.staged(receipt));

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), TransferSummary{});

  EXPECT_EQ(lines, std::vector<std::string>{nameTakenLine(item_.name)});
  EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::abandoned);
  EXPECT_EQ(imageOf(fixture.published(receipt)), found);
  EXPECT_EQ(inodeOf(fixture.published(receipt)), foundInode);
  EXPECT_EQ(imageOf(fixture.staged(receipt)), staged);
  EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);
  EXPECT_TRUE(keeps(nasBefore_, imageOf(share_.nasFolder())));
}

// Our own copy, cut short, and then `change` made to it.
std::function<void(const JournalFixture&, TransferReceipt&)> ownCopyThen(
    std::function<void(const fs::path&)> change) {
  // `change` is captured by value because the returned function is stored in the case table and
  // runs long after this call has ended.
  return [change](const JournalFixture& fixture, TransferReceipt& receipt) {
    fixture.publishByCopy(receipt);
    // Cutting the copy short first leaves `change` as the one thing that sets the entry apart from
    // the cut-short copy that recovery does remove.
    cutShort(fixture.published(receipt));
    change(fixture.published(receipt));
  };
}

const ForeignCase kForeignCases[] = {
    // Created between the crash and the recovery, after the journaled entry
    // went: another inode.
    {"NonEmptyWithAnotherIdentity", Mark::byPlace,
     [](const JournalFixture& fixture, TransferReceipt& receipt) {
       fs::create_directory(fixture.published(receipt));
       // Journals the identity of the empty folder made just above, which is about to be replaced.
       fixture.markPublication(receipt, true);
       // Made while the journaled one still exists, so its inode differs.
       const fs::path upload = fixture.published(receipt).string() + ".upload";
       fs::create_directory(upload);
       writeFile(upload / "a.jpg", "JPG");
       // `fs::remove` deletes a folder only when it is empty, as this one is. The rename then
       // brings the upload's own inode to the name, so the journaled identity no longer fits.
       fs::remove(fixture.published(receipt));
       fs::rename(upload, fixture.published(receipt));
     }},
    // The same identity (a FUSE share may give a new entry the old number),
    // but bytes the payload does not hold.
    {"SameIdentityOtherBytes", Mark::identityFound,
     [](const JournalFixture& fixture, TransferReceipt& receipt) {
       fs::create_directory(fixture.published(receipt));
       writeFile(fixture.published(receipt) / "a.jpg", "JPX");
     }},
    {"SameIdentityLongerFile", Mark::identityFound,
     ownCopyThen([](const fs::path& copy) { writeFile(copy / "a.jpg", "JPG and more"); })},
    {"SameIdentityAnEntryThePayloadLacks", Mark::identityFound,
     ownCopyThen([](const fs::path& copy) { writeFile(copy / "sub" / "notes.txt", ""); })},
    {"SameIdentityAFolderWhereThePayloadHasAFile", Mark::identityFound,
     ownCopyThen([](const fs::path& copy) {
       // The file has to go first, as a folder cannot be created at a name that is in use.
       fs::remove(copy / "a.jpg");
       fs::create_directory(copy / "a.jpg");
     })},
    {"SameIdentityALinkWithAnotherText", Mark::identityFound, ownCopyThen([](const fs::path& copy) {
       // Removes the link itself and not the folder it points to, so the changed link text is the
       // sole difference.
       fs::remove(copy / "latest");
       fs::create_directory_symlink("sub/empty", copy / "latest");
     })},
    // No identity journaled: only an empty entry of the item's kind may go.
    {"NoIdentityNotEmpty", Mark::begun,
     [](const JournalFixture& fixture, TransferReceipt& receipt) {
       // Right kind, but one byte inside is enough to make it not empty. The next case is the
       // reverse: empty, but a file where the item is a folder.
       fs::create_directory(fixture.published(receipt));
       writeFile(fixture.published(receipt) / "a.jpg", "J");
     }},
    {"NoIdentityEmptyFileForAFolder", Mark::begun,
     [](const JournalFixture& fixture, TransferReceipt& receipt) {
       writeFile(fixture.published(receipt), "");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ForeignEntryAtAMarkedName, ::testing::ValuesIn(kForeignCases),
                         [](const ::testing::TestParamInfo<ForeignCase>& param) {
                           return std::string(param.param.label);
                         });

// A mark for another name than the receipt's target proves nothing.
TEST_F(RecoveryTest, MarkOfAnotherNameProvesNothing) {
  const JournalFixture fixture(share_);
  // In the crash table this same stopping point ends with the copy removed and published again, so
  // the different outcome here comes from the renamed mark alone.
  TransferReceipt receipt = fixture.crashAt(CrashPoint::copyPublicationPartial, item_.name);
  receipt.publication->targetName = item_.name + " (9)";
  fixture.record(receipt);
  const TreeImage found = imageOf(fixture.published(receipt));

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), TransferSummary{});

  EXPECT_EQ(lines, std::vector<std::string>{nameTakenLine(item_.name)});
  EXPECT_EQ(imageOf(fixture.published(receipt)), found);
}

// The staged payload damaged meanwhile: nothing can be proven against it,
// so the cut-short copy stays too.
TEST_F(RecoveryTest, CutShortCopyStaysWhenTheStagedPayloadNoLongerMatches) {
  const JournalFixture fixture(share_);
  const TransferReceipt receipt = fixture.crashAt(CrashPoint::copyPublicationPartial, item_.name);
  appendToFile(fixture.staged(receipt) / "a.jpg", "!");
  const TreeImage found = imageOf(fixture.published(receipt));

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), TransferSummary{});

  EXPECT_EQ(lines, std::vector<std::string>{nameTakenLine(item_.name)});
  EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::abandoned);
  EXPECT_EQ(imageOf(fixture.published(receipt)), found);
}

TEST_F(RecoveryTest, VerifiedWithBothCopiesGoneIsCommittedAndWaits) {
  const JournalFixture fixture(share_);
  const TransferReceipt receipt = fixture.crashAt(CrashPoint::afterRenamePublication, item_.name);
  fs::remove_all(fixture.published(receipt));
  fs::remove(fixture.staging(receipt));

  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> lines;
    EXPECT_EQ(recover(&lines), (TransferSummary{0, 0, 1, 0}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Waiting: ")) << lines[0];
    EXPECT_NE(lines[0].find(fixture.published(receipt).string()), std::string::npos) << lines[0];
    EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::committed);
    EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);
    EXPECT_FALSE(present(fixture.holding(receipt)));
  }
}

TEST_F(RecoveryTest, OneReceiptsFailureDoesNotStopTheOthers) {
  makeSampleItem(share_.downloads(), ItemShape::kFile);
  const JournalFixture fixture(share_);
  const TransferReceipt stuck = fixture.crashAt(CrashPoint::afterVerified, item_.name);
  appendToFile(fixture.staged(stuck) / "a.jpg", "!");
  const TransferReceipt ready = fixture.crashAt(CrashPoint::afterHoldingMove, "report.pdf");

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), (TransferSummary{1, 0, 1, 18}));

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Waiting: ")) << lines[0];
  EXPECT_EQ(lines[1], movedLine("report.pdf", fixture.published(ready)));
  EXPECT_EQ(phaseOnDisk(share_, stuck.id), Phase::verified);
  EXPECT_EQ(phaseOnDisk(share_, ready.id), Phase::complete);
}

TEST_F(RecoveryTest, WorksOnTheReceiptsOwnDestination) {
  const fs::path older = share_.mountPoint() / "Older";
  fs::create_directory(older);
  const NASDestination own{older.string(), share_.mountPoint().string(), "//server/share", "smbfs"};
  // Receipts made by this fixture carry the other folder as their destination, while the engine's
  // own setting still points at `nasFolder()`.
  const JournalFixture fixture(share_, own);
  const TransferReceipt receipt = fixture.crashAt(CrashPoint::afterVerified, item_.name);

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), (TransferSummary{1, 0, 0, item_.fileBytes}));

  EXPECT_EQ(lines, std::vector<std::string>{movedLine(item_.name, older / item_.name)});
  EXPECT_EQ(imageOf(older / item_.name), itemImage_);
  // Full equality instead of `keeps`: nothing may be added to the engine's current folder either,
  // not even a staging folder.
  EXPECT_EQ(imageOf(share_.nasFolder()), nasBefore_);
}

// A transfer that found an identical copy already published under the
// item's name and stopped before committing: the copy is found again and
// reused, never copied a second time.
TEST_F(RecoveryTest, InterruptedReuseIsReusedByTheNextPass) {
  const JournalFixture fixture(share_);
  TransferReceipt receipt = fixture.receiptFor(item_.name);
  fixture.stage(receipt);
  fixture.publishByRename(receipt);
  fs::remove(fixture.staging(receipt));
  receipt.targetName = receipt.name;
  fixture.record(receipt);
  const std::uint64_t publishedInode = inodeOf(fixture.published(receipt));

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), TransferSummary{});
  EXPECT_EQ(lines, std::vector<std::string>{interruptedLine(item_.name)});
  EXPECT_EQ(phaseOnDisk(share_, receipt.id), Phase::abandoned);
  EXPECT_EQ(imageOf(fixture.local(receipt)), itemImage_);

  bool copied = false;
  const auto engine = share_.engine(
      nullptr, {.copyOverride = [&](const fs::path&, const fs::path&) { copied = true; }});
  EXPECT_EQ(engine->run(PassKind::now), (TransferSummary{1, 0, 0, item_.fileBytes}));
  EXPECT_FALSE(copied);
  EXPECT_FALSE(present(fixture.local(receipt)));
  EXPECT_EQ(inodeOf(fixture.published(receipt)), publishedInode);
  EXPECT_EQ(imageOf(fixture.published(receipt)), itemImage_);
  EXPECT_TRUE(namesStartingWith(share_.nasFolder(), ".nas-download-").empty());
}

}  // namespace
}  // namespace larkferry::test
