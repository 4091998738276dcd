// SPDX-License-Identifier: GPL-3.0-or-later
// Local cleanup through the holding area: the local item is removed only
// once both copies are proven, and goes back to its name whenever anything
// is wrong. Items are driven through real transfers; the engine's hooks act
// at the step under test and real processes hold the files.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/copy_tree.h"
#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/engine_steps.h"
#include "support/failure_text.h"
#include "support/journal_fixture.h"
#include "support/sample_item.h"
#include "support/sentences.h"
#include "support/tree_image.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Matches whole lines, so an expected line must be given with its final full stop.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using test::sentence::kChangedBeforeCleanup;
using test::sentence::kHeldItemChanged;
using test::sentence::kHoldingArea;

// One item transferred by an engine built with the hooks the test sets.
class CleanupTest : public ::testing::Test {
 protected:
  explicit CleanupTest(ItemShape kind = ItemShape::kTree)
      : item_(makeSampleItem(share_.downloads(), kind)) {
    itemImage_ = imageOf(local());
  }

  // The hooks the engine is built with: set them before its first use.
  StepHooks& hooks() {
    EXPECT_EQ(engine_, nullptr) << "hooks are given to the engine at construction";
    return hooks_;
  }
  // The engine, built on first use with the hooks and `clock_`.
  DownloadsTransferEngine& engine() {
    if (!engine_) {
      engine_ = share_.engine(
          &lines_, hooks_,
          EngineCallbacks{.activity = [this](bool active) { activity_.push_back(active); },
                          .clock = clock_});
    }
    return *engine_;
  }

  fs::path local() const { return share_.downloads() / item_.name; }
  fs::path published() const { return share_.nasFolder() / item_.name; }
  // Known once the engine's transfer has saved its receipt.
  const TransferReceipt& receipt() const { return engine_->store().journal().receipts.at(0); }
  fs::path holding() const { return share_.downloads() / receipt().holdingName(); }
  fs::path held() const { return holding() / "payload"; }
  // Whether `url` is the held item; false before the receipt exists.
  bool isHeld(const fs::path& url) const {
    return !engine_->store().journal().receipts.empty() && url == held();
  }

  // The transfer's failure message, or "(no failure)".
  std::string transfer() {
    return messageOf([&] { freed_ = transferAlone(engine(), item_.name, share_.destination()); });
  }

  Phase phaseOnDisk() const { return share_.engine()->store().journal().receipts.at(0).phase; }

  // One recovery by a fresh engine.
  TransferSummary recover(std::vector<std::string>* lines = nullptr) const {
    return recoverAlone(*share_.engine(lines));
  }

  // The item is back at its name as it was, the NAS copy complete beside it.
  void expectPutBack(const TreeImage& expected) const {
    EXPECT_EQ(imageOf(local()), expected);
    EXPECT_EQ(phaseOnDisk(), Phase::committed);
    EXPECT_FALSE(present(holding()));
    EXPECT_EQ(imageOf(published()), itemImage_);
    EXPECT_TRUE(contains(lines_, "Local item retained at " + local().string() + "."));
    EXPECT_EQ(activity_, (std::vector<bool>{true, false}));
  }

  DeclaredShare share_;
  const SampleItem item_;
  StepHooks hooks_;
  std::function<Instant()> clock_;
  std::unique_ptr<DownloadsTransferEngine> engine_;
  std::vector<std::string> lines_;
  std::vector<bool> activity_;
  TreeImage itemImage_;
  std::int64_t freed_ = -1;
};

// ---- A process holding the item -------------------------------------------

enum class HeldWhen { atHeldItemCheck, beforeRemoval };

// One way for a process to hold the item and the moment it starts. The message depends on the
// moment: the check on the held item names the use, while the later check before removal reports
// only a change.
struct HolderCase {
  const char* label;
  HeldWhen when;
  ChildSetup setup;  // relative to the held item
  std::string message;
};

// Lets gtest print a row by its label instead of dumping its bytes.
void PrintTo(const HolderCase& row, std::ostream* out) {
  *out << row.label;
}

class HeldItemInUseTest : public CleanupTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HeldItemInUseTest, ItemGoesBackToItsName) {
  const HolderCase& row = GetParam();
  const auto inHeld = [&](const fs::path& relative) {
    return relative.empty() ? relative : held() / relative;
  };
  const auto startHolder = [&](std::optional<ChildProcess>& holder) {
    holder.emplace(ChildSetup{.openFile = inHeld(row.setup.openFile),
                              .workingFolder = inHeld(row.setup.workingFolder),
                              .mappedFile = inHeld(row.setup.mappedFile)});
  };
  std::optional<ChildProcess> holder;
  // The engine's own test, asked through an engine without hooks.
  const auto plain = share_.engine();
  if (row.when == HeldWhen::atHeldItemCheck) {
    hooks().inUseOverride = [&](const fs::path& url) {
      if (isHeld(url) && !holder) {
        startHolder(holder);
      }
      return plain->scanner().isInUse(url);
    };
  } else {
    hooks().beforeRemoval = [&] { startHolder(holder); };
  }

  EXPECT_EQ(transfer(), row.message);

  ASSERT_TRUE(holder.has_value());
  expectPutBack(itemImage_);

  holder.reset();
  EXPECT_EQ(recover(), (TransferSummary{1, 0, 0, item_.fileBytes}));
  EXPECT_FALSE(present(local()));
  EXPECT_EQ(imageOf(published()), itemImage_);
}

// Three ways of holding (an open file, a working folder, a mapped file), each tried at both
// moments. The working-folder rows have no file open, so a check of open files alone would miss
// them.
INSTANTIATE_TEST_SUITE_P(
    Holders, HeldItemInUseTest,
    ::testing::Values(HolderCase{"OpenFileAtHeldCheck",
                                 HeldWhen::atHeldItemCheck,
                                 {.openFile = "sub/b.raw"},
                                 "album is in use; local contents are retained."},
                      HolderCase{"WorkingFolderAtHeldCheck",
                                 HeldWhen::atHeldItemCheck,
                                 {.workingFolder = "sub/empty"},
                                 "album is in use; local contents are retained."},
                      HolderCase{"MappedFileAtHeldCheck",
                                 HeldWhen::atHeldItemCheck,
                                 {.mappedFile = "a.jpg"},
                                 "album is in use; local contents are retained."},
                      HolderCase{"OpenFileBeforeRemoval",
                                 HeldWhen::beforeRemoval,
                                 {.openFile = "sub/b.raw"},
                                 kChangedBeforeCleanup},
                      HolderCase{"WorkingFolderBeforeRemoval",
                                 HeldWhen::beforeRemoval,
                                 {.workingFolder = "sub"},
                                 kChangedBeforeCleanup},
                      HolderCase{"MappedFileBeforeRemoval",
                                 HeldWhen::beforeRemoval,
                                 {.mappedFile = "a.jpg"},
                                 kChangedBeforeCleanup}),
    [](const ::testing::TestParamInfo<HolderCase>& param) {
      // The label becomes part of the test's name, so it must be unique in its table and use only
      // letters, digits and underscores.
      return std::string(param.param.label);
    });

TEST_F(CleanupTest, LocalItemInUseBeforeTheMoveStaysInPlace) {
  std::optional<ChildProcess> holder;
  hooks().afterCommit = [&] { holder.emplace(ChildSetup{.openFile = local() / "a.jpg"}); };

  EXPECT_EQ(transfer(), "album is in use; waiting before removing its local copy.");

  EXPECT_EQ(imageOf(local()), itemImage_);
  EXPECT_EQ(phaseOnDisk(), Phase::committed);
  EXPECT_FALSE(present(holding()));
  EXPECT_EQ(imageOf(published()), itemImage_);
  EXPECT_EQ(activity_, (std::vector<bool>{true, false}));
}

// ---- Changes to the local item ----------------------------------------------

TEST_F(CleanupTest, LocalItemChangedAfterTheCopyIsAbandonedInPlace) {
  hooks().afterCommit = [&] { appendToFile(local() / "a.jpg", " edited"); };

  EXPECT_EQ(transfer(),
            "album changed after copying. Keeping the new local version for a later transfer.");

  TreeImage edited = itemImage_;
  edited["a.jpg"] += " edited";
  EXPECT_EQ(imageOf(local()), edited);
  EXPECT_EQ(phaseOnDisk(), Phase::abandoned);
  EXPECT_FALSE(present(holding()));
  EXPECT_EQ(imageOf(published()), itemImage_);
}

// What changes while the item is held, and when: deletions before the held
// item is measured are what the NAS copy already covers; anything else keeps
// the item.
struct HeldChangeCase {
  const char* label;
  HeldWhen when;
  std::function<void(const fs::path& held)> change;
  std::string message;  // "(no failure)" when the item is removed
  // Compared only in rows where the item is removed; the zeros in the other rows are placeholders
  // that nothing checks.
  std::int64_t freed;
};

void PrintTo(const HeldChangeCase& row, std::ostream* out) {
  *out << row.label;
}

class HeldChangeTest : public CleanupTest, public ::testing::WithParamInterface<HeldChangeCase> {};

TEST_P(HeldChangeTest, OnlyWhatTheNASCopyCoversIsRemoved) {
  const HeldChangeCase& row = GetParam();
  TreeImage heldAfterChange;
  const auto changeOnce = [&] {
    if (heldAfterChange.empty()) {
      row.change(held());
      heldAfterChange = imageOf(held());
    }
  };
  if (row.when == HeldWhen::atHeldItemCheck) {
    hooks().inUseOverride = [&](const fs::path& url) {
      if (isHeld(url)) {
        changeOnce();
      }
      return false;
    };
  } else {
    hooks().beforeRemoval = changeOnce;
  }

  EXPECT_EQ(transfer(), row.message);

  ASSERT_FALSE(heldAfterChange.empty());
  EXPECT_EQ(imageOf(published()), itemImage_);
  if (row.message == "(no failure)") {
    EXPECT_EQ(freed_, row.freed);
    EXPECT_FALSE(present(local()));
    EXPECT_FALSE(present(holding()));
    EXPECT_EQ(phaseOnDisk(), Phase::complete);
    EXPECT_EQ(lines_, std::vector<std::string>{movedLine(item_.name, published())});
  } else {
    expectPutBack(heldAfterChange);
  }
}

// Swaps the folder for a copy with the same names and contents. The copy is made beside the
// original and then renamed into its place, so nothing extra stays in the holding folder; only the
// identity of the files differs.
void replaceWithCopy(const fs::path& path) {
  const fs::path copy = path.parent_path() / "copy";
  copyTree(path, copy);
  fs::remove_all(path);
  fs::rename(copy, path);
}

// The same deletion has opposite results at the two moments. Before the measuring, a missing file
// or folder is still covered by the NAS copy; after it, the item no longer matches what was
// measured and is kept. "RAW!?" is 5 bytes long, like the file it replaces, so comparing sizes
// would not reveal that change.
INSTANTIATE_TEST_SUITE_P(
    Changes, HeldChangeTest,
    ::testing::Values(
        HeldChangeCase{"FileDeletedAtHeldCheck", HeldWhen::atHeldItemCheck,
                       [](const fs::path& held) { fs::remove(held / "sub" / "b.raw"); },
                       "(no failure)", 3},
        HeldChangeCase{"FolderDeletedAtHeldCheck", HeldWhen::atHeldItemCheck,
                       [](const fs::path& held) { fs::remove(held / "sub" / "empty"); },
                       "(no failure)", 8},
        HeldChangeCase{"FileAddedAtHeldCheck", HeldWhen::atHeldItemCheck,
                       [](const fs::path& held) { writeFile(held / "sub" / "new.txt", "new"); },
                       kHeldItemChanged, 0},
        HeldChangeCase{"FileChangedAtHeldCheck", HeldWhen::atHeldItemCheck,
                       [](const fs::path& held) { writeFile(held / "a.jpg", "JPX"); },
                       kHeldItemChanged, 0},
        HeldChangeCase{"LinkChangedAtHeldCheck", HeldWhen::atHeldItemCheck,
                       [](const fs::path& held) {
                         // Removes the link itself, not the folder it points to. The name has to
                         // be free first, because creating a link over an existing one fails.
                         fs::remove(held / "latest");
                         fs::create_directory_symlink("sub/empty", held / "latest");
                       },
                       kHeldItemChanged, 0},
        HeldChangeCase{"ReplacedByACopyAtHeldCheck", HeldWhen::atHeldItemCheck, replaceWithCopy,
                       kHeldItemChanged, 0},
        HeldChangeCase{"FileDeletedBeforeRemoval", HeldWhen::beforeRemoval,
                       [](const fs::path& held) { fs::remove(held / "a.jpg"); },
                       kChangedBeforeCleanup, 0},
        HeldChangeCase{"FileAddedBeforeRemoval", HeldWhen::beforeRemoval,
                       [](const fs::path& held) { writeFile(held / "new.txt", "new"); },
                       kChangedBeforeCleanup, 0},
        HeldChangeCase{"FileChangedBeforeRemoval", HeldWhen::beforeRemoval,
                       [](const fs::path& held) { writeFile(held / "sub" / "b.raw", "RAW!?"); },
                       kChangedBeforeCleanup, 0}),
    [](const ::testing::TestParamInfo<HeldChangeCase>& param) {
      return std::string(param.param.label);
    });

// An item put back because it changed while held is examined afresh by the
// next pass, which keeps it as the new local version.
TEST_F(CleanupTest, ChangedItemPutBackIsAbandonedByTheNextPass) {
  hooks().inUseOverride = [&](const fs::path& url) {
    if (isHeld(url) && !present(held() / "new.txt")) {
      writeFile(held() / "new.txt", "new");
    }
    return false;
  };
  EXPECT_EQ(transfer(), kHeldItemChanged);
  EXPECT_EQ(phaseOnDisk(), Phase::committed);

  std::vector<std::string> lines;
  EXPECT_EQ(recover(&lines), (TransferSummary{0, 0, 1, 0}));

  EXPECT_EQ(lines, std::vector<std::string>{"Waiting: album changed after copying. Keeping the "
                                            "new local version for a later transfer."});
  EXPECT_EQ(phaseOnDisk(), Phase::abandoned);
  TreeImage withNew = itemImage_;
  withNew["new.txt"] = "file:new";
  EXPECT_EQ(imageOf(local()), withNew);
  EXPECT_EQ(imageOf(published()), itemImage_);
}

// Put back, what is left of a partly removed item would pass for a new
// download; it stays held, and the next pass finishes the removal.
TEST_F(CleanupTest, RemovalStoppingMidwayKeepsTheRestHeld) {
  hooks().removeOverride = [](const fs::path& held) {
    fs::remove(held / "a.jpg");
    throw std::system_error(EIO, std::generic_category(), "Could not remove " + held.string());
  };

  const std::string message = transfer();

  EXPECT_EQ(message,
            "(not a TransferFailure) Could not remove " + held().string() + ": Input/output error");
  TreeImage rest = itemImage_;
  rest.erase("a.jpg");
  EXPECT_EQ(imageOf(held()), rest);
  EXPECT_FALSE(present(local()));
  EXPECT_EQ(phaseOnDisk(), Phase::holding);
  EXPECT_EQ(imageOf(published()), itemImage_);

  const TransferSummary summary = recover();
  EXPECT_EQ(summary.moved, 1);
  EXPECT_FALSE(present(holding()));
  EXPECT_EQ(phaseOnDisk(), Phase::complete);
}

// ---- The NAS copy ----------------------------------------------------------

struct PublishedChangeCase {
  // One kind of damage to the NAS copy, done either before the local item moves or while it is
  // held.
  const char* label;
  bool whileHeld;  // else just after "committed", before anything local moves
  std::function<void(const fs::path& published)> change;
  std::string message;  // the start of it, for messages that carry a system's text
};

void PrintTo(const PublishedChangeCase& row, std::ostream* out) {
  *out << row.label;
}

class PublishedChangeTest : public CleanupTest,
                            public ::testing::WithParamInterface<PublishedChangeCase> {};

TEST_P(PublishedChangeTest, LocalItemIsKept) {
  const PublishedChangeCase& row = GetParam();
  TreeImage publishedAfterChange;
  const auto change = [&] {
    row.change(published());
    publishedAfterChange = imageOf(published());
  };
  if (row.whileHeld) {
    hooks().beforeRemoval = change;
  } else {
    hooks().afterCommit = change;
  }

  const std::string message = transfer();

  EXPECT_TRUE(message.starts_with(row.message)) << message;
  EXPECT_EQ(imageOf(local()), itemImage_);
  EXPECT_EQ(phaseOnDisk(), Phase::committed);
  EXPECT_FALSE(present(holding()));
  EXPECT_EQ(imageOf(published()), publishedAfterChange);
  EXPECT_EQ(activity_, (std::vector<bool>{true, false}));
}

// Two rows remove the whole NAS copy and fail with different texts: just after the commit the
// inspection finds nothing there, while with the item held it is the opening of a verified file
// that fails.
INSTANTIATE_TEST_SUITE_P(
    Changes, PublishedChangeTest,
    ::testing::Values(
        PublishedChangeCase{
            "Altered", false,
            [](const fs::path& published) { appendToFile(published / "sub" / "b.raw", "!"); },
            "NAS verification failed for album. Local files will be retained."},
        PublishedChangeCase{"FileRemoved", false,
                            [](const fs::path& published) { fs::remove(published / "a.jpg"); },
                            "NAS verification failed for album. Local files will be retained."},
        PublishedChangeCase{"Removed", false,
                            [](const fs::path& published) { fs::remove_all(published); },
                            "Inspect failed for "},
        PublishedChangeCase{
            "AlteredWhileHeld", true,
            [](const fs::path& published) { writeFile(published / "a.jpg", "JPX"); },
            kChangedBeforeCleanup},
        PublishedChangeCase{"RemovedWhileHeld", true,
                            [](const fs::path& published) { fs::remove_all(published); },
                            "Open verified file failed for "}),
    [](const ::testing::TestParamInfo<PublishedChangeCase>& param) {
      return std::string(param.param.label);
    });

// ---- The holding area --------------------------------------------------------

struct HoldingCase {
  const char* label;
  // Puts something at the holding path before the engine gets there; `elsewhere` is an outside
  // folder that a link can point to.
  std::function<void(const fs::path& holding, const fs::path& elsewhere)> occupy;
  bool refused;
};

void PrintTo(const HoldingCase& row, std::ostream* out) {
  *out << row.label;
}

class HoldingAreaTest : public CleanupTest, public ::testing::WithParamInterface<HoldingCase> {};

TEST_P(HoldingAreaTest, OnlyAPlainFolderIsUsed) {
  const HoldingCase& row = GetParam();
  const fs::path elsewhere = share_.home() / "elsewhere";
  fs::create_directory(elsewhere);
  TreeImage holdingBefore;
  hooks().afterCommit = [&] {
    row.occupy(holding(), elsewhere);
    holdingBefore = imageOf(holding());
  };

  const std::string message = transfer();

  EXPECT_EQ(imageOf(elsewhere), (TreeImage{{"", "dir"}}));
  if (!row.refused) {
    EXPECT_EQ(message, "(no failure)");
    EXPECT_FALSE(present(local()));
    EXPECT_FALSE(present(holding()));
    return;
  }
  EXPECT_EQ(message, kHoldingArea);
  EXPECT_EQ(imageOf(local()), itemImage_);
  EXPECT_EQ(imageOf(holding()), holdingBefore);
  EXPECT_EQ(phaseOnDisk(), Phase::committed);
  EXPECT_EQ(imageOf(published()), itemImage_);
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, HoldingAreaTest,
    ::testing::Values(HoldingCase{"LinkToAFolder",
                                  [](const fs::path& holding, const fs::path& elsewhere) {
                                    fs::create_directory_symlink(elsewhere, holding);
                                  },
                                  true},
                      HoldingCase{"DanglingLink",
                                  [](const fs::path& holding, const fs::path&) {
                                    // The target does not exist, so a check that follows links
                                    // would report the path as free.
                                    fs::create_symlink("nowhere", holding);
                                  },
                                  true},
                      HoldingCase{"File",
                                  [](const fs::path& holding, const fs::path&) {
                                    writeFile(holding, "not a folder");
                                  },
                                  true},
                      // An empty folder left by an earlier attempt is simply used again.
                      HoldingCase{"EmptyFolderFromAnEarlierAttempt",
                                  [](const fs::path& holding, const fs::path&) {
                                    fs::create_directory(holding);
                                  },
                                  false}),
    [](const ::testing::TestParamInfo<HoldingCase>& param) {
      return std::string(param.param.label);
    });

TEST(DownloadsThroughALinkTest, EveryCleanupStopsAtTheHoldingArea) {
  DeclaredShare share;
  const SampleItem item = makeSampleItem(share.downloads(), ItemShape::kTree);
  const TreeImage itemImage = imageOf(share.downloads() / item.name);
  const fs::path linkedHome = share.home().parent_path() / "linked-home";
  fs::create_directory_symlink(share.home(), linkedHome);
  const auto engineThroughLink = [&](std::vector<std::string>* lines) {
    auto engine = std::make_unique<DownloadsTransferEngine>(
        linkedHome, share.stateDirectory(),
        [lines](const std::string& line) { lines->push_back(line); }, share.mounts());
    if (!engine->store().destination()) {
      engine->setDestination(share.nasFolder());
    }
    return engine;
  };

  for (const TransferSummary expected :
       {TransferSummary{0, 0, 1, 0}, TransferSummary{0, 1, 1, 0}}) {
    std::vector<std::string> lines;
    EXPECT_EQ(engineThroughLink(&lines)->run(PassKind::now), expected);
    EXPECT_EQ(lines, std::vector<std::string>{std::string("Waiting: ") + kHoldingArea});
    EXPECT_EQ(imageOf(share.downloads() / item.name), itemImage);
    EXPECT_EQ(imageOf(share.nasFolder() / item.name), itemImage);
    const auto journal = share.engine()->store().journal().receipts;
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].phase, Phase::committed);
  }
}

// ---- The item's name taken meanwhile ----------------------------------------

class NameTakenTest : public CleanupTest {
 protected:
  NameTakenTest() : CleanupTest(ItemShape::kFile) {}
};

TEST_F(NameTakenTest, NewDownloadUnderTheNameLeavesTheItemHeldUntilTheNextPass) {
  std::optional<ChildProcess> holder;
  hooks().beforeRemoval = [&] {
    writeFile(local(), "a new download under the same name");
    holder.emplace(ChildSetup{.openFile = held()});
  };

  EXPECT_EQ(transfer(), kChangedBeforeCleanup);

  EXPECT_EQ(imageOf(held()), itemImage_);
  EXPECT_EQ(readFile(local()), "a new download under the same name");
  EXPECT_EQ(phaseOnDisk(), Phase::holding);
  EXPECT_TRUE(contains(lines_, "Local item retained at " + held().string() +
                                   ". Retry pending transfers when ready."));
  const fs::path heldPath = held();

  holder.reset();
  std::vector<std::string> lines;
  EXPECT_EQ(share_.engine(&lines)->run(PassKind::now), (TransferSummary{1, 1, 0, item_.fileBytes}));

  EXPECT_EQ(lines, std::vector<std::string>{movedLine(item_.name, published())});
  EXPECT_FALSE(present(heldPath.parent_path()));
  EXPECT_EQ(readFile(local()), "a new download under the same name");
  EXPECT_EQ(imageOf(published()), itemImage_);
}

// Changed while held and its name taken: the item can neither be removed nor
// put back. It stays in the holding folder under an abandoned receipt, which
// no later pass touches, and the log says where it is.
TEST_F(NameTakenTest, ChangedItemThatCannotGoBackStaysHeldAndIsNamed) {
  hooks().inUseOverride = [&](const fs::path& url) {
    if (isHeld(url) && !present(local())) {
      appendToFile(held(), " edited");
      writeFile(local(), "a new download under the same name");
    }
    return false;
  };

  EXPECT_EQ(transfer(), kHeldItemChanged);

  const fs::path heldPath = held();
  EXPECT_EQ(phaseOnDisk(), Phase::abandoned);
  EXPECT_EQ(readFile(heldPath), "%PDF-1.7 quarterly edited");
  EXPECT_EQ(readFile(local()), "a new download under the same name");
  EXPECT_TRUE(contains(lines_, "Local item retained at " + heldPath.string() +
                                   ". Retry pending transfers when ready."));

  EXPECT_EQ(recover(), TransferSummary{});
  EXPECT_EQ(readFile(heldPath), "%PDF-1.7 quarterly edited");
  EXPECT_EQ(imageOf(published()), itemImage_);
}

// ---- Journal writes failing --------------------------------------------------

// Replaces the state folder by a file, so that every journal write fails,
// until restore() is called.
class BrokenStateFolder {
 public:
  explicit BrokenStateFolder(const fs::path& folder) : folder_(folder) {}
  // With a plain file at the folder's path, nothing can be created beneath it. Unlike a change of
  // permissions, this stops root as well.
  void breakIt() {
    fs::rename(folder_, aside());
    writeFile(folder_, "in the way");
  }
  // Call it once after breakIt(), and before anything reads the journal again. The file has to go
  // first, since a folder cannot be renamed onto a file. Nothing restores the folder automatically
  // when the object is destroyed.
  void restore() {
    fs::remove(folder_);
    fs::rename(aside(), folder_);
  }

 private:
  // A sibling of the folder, so that both renames stay within one file system.
  fs::path aside() const { return folder_.string() + ".aside"; }
  fs::path folder_;
};

// An item that can never be removed (a folder its owner cannot write, say)
// was moved into the holding folder and back, both sides read in full, on
// every pass. Now its failures back off like any other: the automatic pass
// right after leaves it alone, the one after the wait tries again, and a
// pass "now" tries at once.
TEST_F(CleanupTest, AnItemThatCanNeverBeRemovedBacksOffInsteadOfChurning) {
  int removals = 0;
  hooks().removeOverride = [&](const fs::path& held) {
    ++removals;
    throw std::system_error(EACCES, std::generic_category(), "Could not remove " + held.string());
  };
  Instant now = Instant::fromUnixSeconds(1'900'000'000);
  clock_ = [&] { return now; };
  const auto pass = [&](PassKind kind) {
    lines_.clear();
    engine().run(kind);
    return removals;
  };
  const std::string nextIn15 = "Next try for " + item_.name + " in 15 s.";
  const std::string nextIn30 = "Next try for " + item_.name + " in 30 s.";

  EXPECT_EQ(pass(PassKind::now), 1);
  EXPECT_EQ(phaseOnDisk(), Phase::committed);
  EXPECT_EQ(imageOf(local()), itemImage_);

  now.sinceReference += 5;
  EXPECT_EQ(pass(PassKind::automatic), 1) << "tried again within the back-off";
  EXPECT_FALSE(contains(lines_, nextIn15));

  now.sinceReference += 11;
  EXPECT_EQ(pass(PassKind::automatic), 2);
  EXPECT_TRUE(contains(lines_, nextIn30)) << testing::PrintToString(lines_);
  EXPECT_EQ(imageOf(local()), itemImage_);

  EXPECT_EQ(pass(PassKind::now), 3) << "a pass now waits for nothing";
  EXPECT_EQ(imageOf(published()), itemImage_);
}

TEST_F(CleanupTest, JournalWriteFailingAfterRemovalEndsCompleteNextPass) {
  BrokenStateFolder state(share_.stateDirectory());
  hooks().removeOverride = [&](const fs::path& held) {
    fs::remove_all(held);
    state.breakIt();
  };

  EXPECT_NE(transfer(), "(no failure)");
  state.restore();

  EXPECT_FALSE(present(local()));
  EXPECT_EQ(phaseOnDisk(), Phase::holding);
  EXPECT_EQ(recover(), (TransferSummary{1, 0, 0, 0}));
  EXPECT_EQ(phaseOnDisk(), Phase::complete);
  EXPECT_EQ(imageOf(published()), itemImage_);
}

// A put-back whose journal write fails leaves the item at its name under a
// "holding" receipt; the next pass takes it from there.
TEST_F(CleanupTest, JournalWriteFailingOnPutBackIsFinishedNextPass) {
  BrokenStateFolder state(share_.stateDirectory());
  hooks().beforeRemoval = [&] {
    state.breakIt();
    throw TransferFailure("Stopped before removal.");
  };

  EXPECT_EQ(transfer(), "Stopped before removal.");
  state.restore();

  EXPECT_EQ(imageOf(local()), itemImage_);
  EXPECT_EQ(phaseOnDisk(), Phase::holding);
  EXPECT_TRUE(contains(lines_, "Local item retained at " + held().string() +
                                   ". Retry pending transfers when ready."));
  EXPECT_EQ(recover(), (TransferSummary{1, 0, 0, item_.fileBytes}));
  EXPECT_FALSE(present(local()));
  EXPECT_FALSE(present(holding()));
  EXPECT_EQ(phaseOnDisk(), Phase::complete);
}

// ---- Items already gone, and leftover staging ---------------------------------

TEST_F(CleanupTest, LocalItemDeletedAfterPublicationEndsCompleteWithNothingFreed) {
  hooks().afterCommit = [&] { fs::remove_all(local()); };

  EXPECT_EQ(transfer(), "(no failure)");

  EXPECT_EQ(freed_, 0);
  EXPECT_EQ(phaseOnDisk(), Phase::complete);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(imageOf(published()), itemImage_);
  EXPECT_TRUE(namesStartingWith(share_.downloads(), ".").empty());
  EXPECT_TRUE(namesStartingWith(share_.nasFolder(), ".").empty());
}

// What cleanStaging does with the payload a publication by copy leaves,
// once the published copy is proven: removed when the staging entry holds
// nothing but (part of) the copy, kept when it holds anything else.
struct StagingCase {
  const char* label;
  std::function<void(const JournalFixture&, const TransferReceipt&, DeclaredShare&)> before;
  bool removed;
  bool throws;
};

void PrintTo(const StagingCase& row, std::ostream* out) {
  *out << row.label;
}

class CleanStagingTest : public ::testing::TestWithParam<StagingCase> {};

TEST_P(CleanStagingTest, RemovesOnlyTheEnginesOwnCopy) {
  const StagingCase& row = GetParam();
  DeclaredShare share;
  const SampleItem item = makeSampleItem(share.downloads(), ItemShape::kTree);
  const JournalFixture fixture(share);
  TransferReceipt receipt = fixture.receiptFor(item.name);
  fixture.stage(receipt);
  fixture.publishByCopy(receipt);
  fs::remove_all(fixture.local(receipt));
  receipt.phase = Phase::complete;
  fixture.record(receipt);
  row.before(fixture, receipt, share);
  const TreeImage staging = imageOf(fixture.staging(receipt));
  const TreeImage publishedBefore = imageOf(fixture.published(receipt));

  std::vector<std::string> lines;
  const auto engine = share.engine(&lines);
  const auto cleanStaging = [&] {
    return engine->store().withLock(
        [&](const LockHeld& lock) { return engine->cleanup().cleanStaging(receipt, lock); });
  };
  bool gone = false;
  if (row.throws) {
    EXPECT_ANY_THROW(cleanStaging());
  } else {
    gone = cleanStaging();
  }

  EXPECT_EQ(gone, row.removed);
  if (row.removed) {
    EXPECT_FALSE(present(fixture.staging(receipt)));
  } else {
    EXPECT_EQ(imageOf(fixture.staging(receipt)), staging);
  }
  EXPECT_EQ(imageOf(fixture.published(receipt)), publishedBefore);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, CleanStagingTest,
    ::testing::Values(
        StagingCase{"WholeCopy", [](const auto&, const auto&, auto&) {}, true, false},
        // What a removal cut short leaves is the engine's own still.
        StagingCase{"PartOfTheCopy",
                    [](const JournalFixture& fixture, const TransferReceipt& receipt, auto&) {
                      fs::remove_all(fixture.staged(receipt) / "sub");
                      cutShort(fixture.staged(receipt));
                    },
                    true, false},
        StagingCase{"EmptyEntry",
                    [](const JournalFixture& fixture, const TransferReceipt& receipt, auto&) {
                      fs::remove_all(fixture.staged(receipt));
                    },
                    true, false},
        StagingCase{"SomethingElseInTheEntry",
                    [](const JournalFixture& fixture, const TransferReceipt& receipt, auto&) {
                      writeFile(fixture.staging(receipt) / "other", "other");
                    },
                    false, false},
        StagingCase{"StagedPayloadGrown",
                    [](const JournalFixture& fixture, const TransferReceipt& receipt, auto&) {
                      appendToFile(fixture.staged(receipt) / "a.jpg", "!");
                    },
                    false, false},
        StagingCase{"AnEntryTheItemNeverHad",
                    [](const JournalFixture& fixture, const TransferReceipt& receipt, auto&) {
                      writeFile(fixture.staged(receipt) / "sub" / "new.txt", "new");
                    },
                    false, false},
        StagingCase{"EntryIsALink",
                    [](const JournalFixture& fixture, const TransferReceipt& receipt, auto&) {
                      const fs::path real = fixture.staging(receipt).string() + "-real";
                      fs::rename(fixture.staging(receipt), real);
                      fs::create_directory_symlink(real, fixture.staging(receipt));
                    },
                    false, false},
        StagingCase{"ShareGone",
                    [](const auto&, const auto&, DeclaredShare& share) { share.unmount(); }, false,
                    true}),
    [](const ::testing::TestParamInfo<StagingCase>& param) {
      return std::string(param.param.label);
    });

}  // namespace
}  // namespace larkferry::test
