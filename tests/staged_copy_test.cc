// SPDX-License-Identifier: GPL-3.0-or-later
// One item to the NAS: staged, verified, published without overwriting and
// removed locally, on a folder the mount table declares a share.

#include "engine/staged_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/copy_tree.h"
#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/engine_steps.h"
#include "support/failure_text.h"
#include "support/journal_fixture.h"
#include "support/no_exclusive_rename.h"
#include "support/sample_item.h"
#include "support/temp_dir.h"
#include "support/tree_image.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Builds the failure text the publication tests expect, so a changed wording needs one edit here.
// With "Publish without overwriting", a path and "File exists" it gives "Publish without
// overwriting failed for <path>: File exists. The NAS copy and any remaining local files are
// retained."
std::string retained(const std::string& label, const fs::path& path, const std::string& error) {
  return label + " failed for " + path.string() + ": " + error +
         ". The NAS copy and any remaining local files are retained.";
}

// The staged payload of the one transfer under way on `share`.
fs::path stagedPayload(const DeclaredShare& share) {
  return share.nasFolder() / journalOnDisk(share.stateDirectory()).receipts.at(0).stagingName() /
         "payload";
}

class TransferTest : public ::testing::TestWithParam<ItemShape> {
 protected:
  TransferTest() : item_(makeSampleItem(share_.downloads(), GetParam())) {
    itemImage_ = imageOf(local());
  }

  fs::path local() const { return share_.downloads() / item_.name; }
  fs::path onNAS(const std::string& name) const { return share_.nasFolder() / name; }

  // The hooks the engine is built with: set them before its first use.
  StepHooks& hooks() {
    EXPECT_EQ(engine_, nullptr) << "hooks are given to the engine at construction";
    return hooks_;
  }
  // The engine, built on first use with the hooks and `progress_`.
  DownloadsTransferEngine& engine() {
    if (!engine_) {
      engine_ = share_.engine(
          &lines_, hooks_, EngineCallbacks{.progress = progress_, .activity = [this](bool active) {
                                             activity_.push_back(active);
                                           }});
    }
    return *engine_;
  }

  std::int64_t transfer() { return transferAlone(engine(), item_.name, share_.destination()); }

  DeclaredShare share_;
  const SampleItem item_;
  StepHooks hooks_;
  std::function<void(const TransferProgress&)> progress_;
  std::unique_ptr<DownloadsTransferEngine> engine_;
  std::vector<std::string> lines_;
  std::vector<bool> activity_;
  TreeImage itemImage_;
};

// One start followed by one end. Tests compare the whole list with it, so a missing end, a second
// start or a repeated end all fail.
const std::vector<bool> kOneActivity = {true, false};

TEST_P(TransferTest, MovesTheItemEndToEnd) {
  std::vector<TransferProgress> progress;
  progress_ = [&](const TransferProgress& report) { progress.push_back(report); };
  std::optional<unsigned> stagingMode;
  std::optional<Phase> phaseAfterCopy;
  hooks().afterCopy = [&] {
    struct stat info {};
    ASSERT_EQ(::stat(stagedPayload(share_).parent_path().c_str(), &info), 0);
    stagingMode = info.st_mode & 07777;
    phaseAfterCopy = journalOnDisk(share_.stateDirectory()).receipts.at(0).phase;
  };
  std::optional<Phase> phaseAfterCommit;
  TreeImage publishedAtCommit;
  hooks().afterCommit = [&] {
    phaseAfterCommit = journalOnDisk(share_.stateDirectory()).receipts.at(0).phase;
    publishedAtCommit = imageOf(onNAS(item_.name));
  };

  EXPECT_EQ(transfer(), item_.fileBytes);

  EXPECT_EQ(lines_, std::vector<std::string>{movedLine(item_.name, onNAS(item_.name))});
  EXPECT_FALSE(present(local()));
  EXPECT_EQ(imageOf(onNAS(item_.name)), itemImage_);
  EXPECT_EQ(stagingMode, 0700u);
  EXPECT_EQ(phaseAfterCopy, Phase::copying);
  EXPECT_EQ(phaseAfterCommit, Phase::committed);
  EXPECT_EQ(publishedAtCommit, itemImage_);
  const auto journal = journalOnDisk(share_.stateDirectory()).receipts;
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].phase, Phase::complete);
  EXPECT_EQ(journal[0].targetName, item_.name);
  EXPECT_TRUE(isUUID(journal[0].id));
  EXPECT_TRUE(std::none_of(journal[0].id.begin(), journal[0].id.end(),
                           [](char c) { return std::islower(static_cast<unsigned char>(c)); }));
  EXPECT_TRUE(namesStartingWith(share_.nasFolder(), ".").empty());
  EXPECT_TRUE(namesStartingWith(share_.downloads(), ".").empty());
  EXPECT_EQ(activity_, kOneActivity);
  // The copy's own progress reaches the caller, ending with every byte; the
  // verification of the copy that follows it is told as verifying.
  const TransferProgress copied{item_.name, item_.fileBytes, item_.fileBytes,
                                TransferStage::copying};
  const auto copyEnd = std::find(progress.begin(), progress.end(), copied);
  ASSERT_NE(copyEnd, progress.end());
  const TransferProgress verified{item_.name, item_.fileBytes, item_.fileBytes,
                                  TransferStage::verifying};
  EXPECT_NE(std::find(copyEnd, progress.end(), verified), progress.end());
  EXPECT_TRUE(std::none_of(copyEnd + 1, progress.end(), [](const TransferProgress& report) {
    return report.stage == TransferStage::copying;
  }));
}

// Each step that changes either side finds the journal already saying so: a
// crash right after any of them leaves a receipt that tells recovery where
// the item is. Every hook below records the phase on disk, then does the
// step's work itself.
TEST_P(TransferTest, JournalIsWrittenBeforeEachStepThatChangesEitherSide) {
  std::vector<std::string> trace;
  const auto note = [&](const std::string& step) {
    trace.push_back(
        step + ": " +
        std::string(toText(journalOnDisk(share_.stateDirectory()).receipts.at(0).phase)));
  };
  hooks().copyOverride = [&](const fs::path& from, const fs::path& to) {
    note("copy");
    copyTree(from, to);
  };
  hooks().publicationOverride = [&](const fs::path& from, const fs::path& to,
                                    const ContentManifest&, const LockHeld&) {
    note("publish");
    fs::rename(from, to);
  };
  hooks().afterCommit = [&] { note("local side"); };
  hooks().beforeRemoval = [&] { note(present(local()) ? "not held" : "held"); };
  hooks().removeOverride = [&](const fs::path& held) {
    note("remove");
    fs::remove_all(held);
  };

  EXPECT_EQ(transfer(), item_.fileBytes);

  EXPECT_EQ(trace,
            (std::vector<std::string>{"copy: copying", "publish: verified", "local side: committed",
                                      "held: holding", "remove: holding"}));
  EXPECT_EQ(journalOnDisk(share_.stateDirectory()).receipts.at(0).phase, Phase::complete);
}

TEST_P(TransferTest, IdenticalCopyOnTheShareIsReusedWithoutCopying) {
  copyTree(local(), onNAS(item_.name));
  const std::uint64_t existingInode = inodeOf(onNAS(item_.name));
  bool copied = false;
  hooks().copyOverride = [&](const fs::path&, const fs::path&) { copied = true; };
  std::vector<std::string> stagingSeen;
  hooks().afterCommit = [&] {
    stagingSeen = namesStartingWith(share_.nasFolder(), ".nas-download-copy-");
  };

  EXPECT_EQ(transfer(), item_.fileBytes);

  EXPECT_FALSE(copied);
  EXPECT_TRUE(stagingSeen.empty());
  EXPECT_TRUE(namesStartingWith(share_.nasFolder(), ".").empty());
  EXPECT_FALSE(present(local()));
  EXPECT_EQ(inodeOf(onNAS(item_.name)), existingInode);
  EXPECT_EQ(imageOf(onNAS(item_.name)), itemImage_);
  EXPECT_EQ(lines_, std::vector<std::string>{movedLine(item_.name, onNAS(item_.name))});
  const auto journal = journalOnDisk(share_.stateDirectory()).receipts;
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].phase, Phase::complete);
  EXPECT_EQ(journal[0].targetName, item_.name);
  EXPECT_EQ(activity_, kOneActivity);
}

TEST_P(TransferTest, InUseItemWaitsWithNothingWritten) {
  const ChildSetup setup = GetParam() == ItemShape::kFile
                               ? ChildSetup{.openFile = local()}
                               : ChildSetup{.workingFolder = local() / "sub"};
  ChildProcess holder(setup);
  const TreeImage nasBefore = imageOf(share_.nasFolder());

  EXPECT_EQ(messageOf([&] { transfer(); }), item_.name + " is in use; waiting.");

  EXPECT_FALSE(present(engine().store().journalPath()));
  EXPECT_TRUE(engine().store().journal().receipts.empty());
  EXPECT_EQ(imageOf(local()), itemImage_);
  EXPECT_EQ(imageOf(share_.nasFolder()), nasBefore);
  EXPECT_TRUE(activity_.empty());
}

// The copy layer failing part-way (here the share loses the staging entry as
// the copy starts) leaves everything local.
TEST_P(TransferTest, FailedCopyKeepsTheItemLocal) {
  fs::path payload;
  progress_ = [&](const TransferProgress&) {
    const auto staging = namesStartingWith(share_.nasFolder(), ".nas-download-copy-");
    if (payload.empty() && !staging.empty()) {
      payload = share_.nasFolder() / staging[0] / "payload";
      fs::remove(payload.parent_path());
    }
  };

  const std::string message = messageOf([&] { transfer(); });

  EXPECT_EQ(message, "Copying " + item_.name + " failed. Local contents are retained. " +
                         payload.string() + ": No such file or directory");
  // With its staging entry gone, nothing of the copy is left to roll back.
  EXPECT_EQ(journalOnDisk(share_.stateDirectory()).receipts.at(0).phase, Phase::abandoned);
  EXPECT_EQ(imageOf(local()), itemImage_);
  EXPECT_FALSE(present(onNAS(item_.name)));
  EXPECT_EQ(activity_, kOneActivity);
}

TEST_P(TransferTest, ExistingDifferentEntryGetsTheNextFreeName) {
  const std::string second = item_.name == "album" ? "album (2)" : "report (2).pdf";
  const std::string third = item_.name == "album" ? "album (3)" : "report (3).pdf";
  writeFile(onNAS(item_.name), "an older upload under the same name");
  writeFile(onNAS(second), "and another one");
  const TreeImage nasBefore = imageOf(share_.nasFolder());
  const std::uint64_t firstInode = inodeOf(onNAS(item_.name));

  EXPECT_EQ(transfer(), item_.fileBytes);

  EXPECT_EQ(imageOf(onNAS(third)), itemImage_);
  EXPECT_EQ(lines_, std::vector<std::string>{movedLine(item_.name, onNAS(third))});
  EXPECT_EQ(journalOnDisk(share_.stateDirectory()).receipts.at(0).targetName, third);
  EXPECT_EQ(inodeOf(onNAS(item_.name)), firstInode);
  TreeImage nasAfter = imageOf(share_.nasFolder());
  std::erase_if(nasAfter, [&](const auto& entry) { return entry.first.starts_with(third); });
  EXPECT_EQ(nasAfter, nasBefore);
  EXPECT_FALSE(present(local()));
}

INSTANTIATE_TEST_SUITE_P(FileAndFolder, TransferTest,
                         ::testing::Values(ItemShape::kFile, ItemShape::kTree),
                         [](const ::testing::TestParamInfo<ItemShape>& param) {
                           return shapeName(param.param);
                         });

// One row of the naming table. The label becomes part of the test's name, so it may hold only
// letters, digits and underscores. takenAs applies to all names in taken; a row cannot mix kinds.
struct NameCase {
  const char* label;
  std::string name;
  std::vector<std::string> taken;
  enum { files, folders, links } takenAs;
  std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages;
// without it a row would be printed as raw bytes.
void PrintTo(const NameCase& row, std::ostream* out) {
  *out << row.label;
}

class TargetNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(TargetNameTest, FirstFreeCandidate) {
  const NameCase& row = GetParam();
  TempDir folder;
  for (const auto& taken : row.taken) {
    const fs::path path = folder.path() / taken;
    switch (row.takenAs) {
      case NameCase::files:
        writeFile(path, "taken");
        break;
      case NameCase::folders:
        fs::create_directory(path);
        break;
      case NameCase::links:
        // The link points at nothing, so a check that follows links would call the name free. The
        // name is still occupied, and creating an entry there would fail.
        fs::create_symlink("nowhere", path);
        break;
    }
  }
  EXPECT_EQ(targetName(row.name, folder.path()), row.expected);
}

// The rows fix how a name is split: "archive.tar.gz" divides at its last dot into "archive.tar"
// and ".gz", giving "archive.tar (2).gz", while the final dot of "name." starts no extension and
// the number goes after it. A number already present is not counted up: "report (2).pdf" becomes
// "report (2) (2).pdf". Counting starts at 2 and takes the first gap, so a taken "(2)" does not
// matter while the plain name is free.
INSTANTIATE_TEST_SUITE_P(
    Names, TargetNameTest,
    ::testing::Values(
        NameCase{"Free", "report.pdf", {"report (2).pdf"}, NameCase::files, "report.pdf"},
        NameCase{"Taken", "report.pdf", {"report.pdf"}, NameCase::files, "report (2).pdf"},
        NameCase{"SeveralTaken",
                 "report.pdf",
                 {"report.pdf", "report (2).pdf", "report (3).pdf"},
                 NameCase::files,
                 "report (4).pdf"},
        NameCase{"LastExtensionOnly",
                 "archive.tar.gz",
                 {"archive.tar.gz"},
                 NameCase::files,
                 "archive.tar (2).gz"},
        NameCase{"NoExtension", "notes", {"notes"}, NameCase::files, "notes (2)"},
        NameCase{"SeveralDots",
                 "my.report.v2.pdf",
                 {"my.report.v2.pdf"},
                 NameCase::files,
                 "my.report.v2 (2).pdf"},
        NameCase{"TrailingDot", "name.", {"name."}, NameCase::files, "name. (2)"},
        NameCase{"AlreadyNumbered",
                 "report (2).pdf",
                 {"report (2).pdf"},
                 NameCase::files,
                 "report (2) (2).pdf"},
        NameCase{"Folder", "photos", {"photos", "photos (2)"}, NameCase::folders, "photos (3)"},
        NameCase{
            "DanglingLinkCounts", "report.pdf", {"report.pdf"}, NameCase::links, "report (2).pdf"}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return std::string(param.param.label); });

// Changes made while the copy runs, each to be caught by the verification.
struct ChangeCase {
  const char* label;
  ItemShape kind;
  // Given the local item and the staged payload.
  std::function<void(const fs::path&, const fs::path&)> change;
  // Whether the staged copy is left on the share: only when it no longer
  // holds just the item's own entries, each no larger than the original.
  bool copyStays = false;
};

void PrintTo(const ChangeCase& row, std::ostream* out) {
  *out << row.label;
}

// A null times argument sets both times to now and leaves the bytes alone. With
// AT_SYMLINK_NOFOLLOW a link would be touched itself and not its target.
void touch(const fs::path& path) {
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
}

// The same bytes and times under a new inode, as a program that saves by
// writing a new file and renaming it over the old one leaves it.
void replaceWithSameBytes(const fs::path& path) {
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  // The fresh file is made in the same folder, so the rename stays within one filesystem and
  // replaces the old entry in one step.
  const fs::path fresh = path.parent_path() / ".fresh";
  writeFile(fresh, readFile(path));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Times are set after the write, since writing would renew the modification time, and before the
  // rename, so the file never appears under the item's name with a new time. Size, bytes and times
  // then agree with the original, and the inode is what gives the change away.
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  fs::rename(fresh, path);
}

class ChangedDuringCopyTest : public ::testing::TestWithParam<ChangeCase> {};

// The verification refuses the copy and the local item stays as it is. A
// staged copy that holds nothing but the item's own entries goes with the
// failure (the receipt ends "abandoned", the share is no fuller than before);
// one holding anything else stays, with the receipt "copying".
TEST_P(ChangedDuringCopyTest, LeavesTheLocalItemAloneAndNoStagedCopyOfItsOwn) {
  const ChangeCase& row = GetParam();
  DeclaredShare share;
  const SampleItem item = makeSampleItem(share.downloads(), row.kind);
  const fs::path local = share.downloads() / item.name;
  std::vector<bool> activity;
  TreeImage localAfterChange;
  TreeImage payloadAfterChange;
  TreeImage stagingAfterChange;
  StepHooks hooks;
  hooks.afterCopy = [&] {
    const fs::path payload = stagedPayload(share);
    row.change(local, payload);
    localAfterChange = imageOf(local);
    payloadAfterChange = imageOf(payload);
    stagingAfterChange = imageOf(payload.parent_path());
  };
  const auto engine =
      share.engine(nullptr, hooks,
                   EngineCallbacks{.activity = [&](bool active) { activity.push_back(active); }});

  EXPECT_EQ(messageOf([&] { transferAlone(*engine, item.name, share.destination()); }),
            "Copy verification failed or " + item.name + " changed. Local contents are retained.");

  const auto journal = journalOnDisk(share.stateDirectory()).receipts;
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(imageOf(local), localAfterChange);
  const fs::path staging = share.nasFolder() / journal[0].stagingName();
  if (row.copyStays) {
    EXPECT_EQ(journal[0].phase, Phase::copying);
    EXPECT_EQ(imageOf(staging / "payload"), payloadAfterChange);
    EXPECT_EQ(imageOf(staging), stagingAfterChange);
  } else {
    EXPECT_EQ(journal[0].phase, Phase::abandoned);
    EXPECT_FALSE(present(staging));
  }
  EXPECT_FALSE(present(share.nasFolder() / item.name));
  EXPECT_EQ(activity, kOneActivity);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedDuringCopyTest,
    ::testing::Values(
        ChangeCase{"TouchedFile", ItemShape::kFile,
                   [](const fs::path& local, const fs::path&) { touch(local); }},
        ChangeCase{"GrownFile", ItemShape::kFile,
                   [](const fs::path& local, const fs::path&) { appendToFile(local, "+"); }},
        ChangeCase{"ReplacedFile", ItemShape::kFile,
                   [](const fs::path& local, const fs::path&) { replaceWithSameBytes(local); }},
        ChangeCase{"AlteredCopyOfFile", ItemShape::kFile,
                   [](const fs::path&, const fs::path& payload) {
                     writeFile(payload, "%PDF-1.7 quarterlx");
                   }},
        ChangeCase{
            "CopyOfFileGrownBeyondTheItem", ItemShape::kFile,
            [](const fs::path&, const fs::path& payload) { appendToFile(payload, " and more"); },
            true},
        ChangeCase{"TouchedInFolder", ItemShape::kTree,
                   [](const fs::path& local, const fs::path&) { touch(local / "sub" / "b.raw"); }},
        ChangeCase{"GrownInFolder", ItemShape::kTree,
                   [](const fs::path& local, const fs::path&) {
                     appendToFile(local / "sub" / "b.raw", "+");
                   }},
        ChangeCase{"AddedToFolder", ItemShape::kTree,
                   [](const fs::path& local, const fs::path&) {
                     writeFile(local / "sub" / "empty" / "new.txt", "new");
                   }},
        ChangeCase{"RemovedFromFolder", ItemShape::kTree,
                   [](const fs::path& local, const fs::path&) { fs::remove(local / "a.jpg"); }},
        ChangeCase{
            "ReplacedInFolder", ItemShape::kTree,
            [](const fs::path& local, const fs::path&) { replaceWithSameBytes(local / "a.jpg"); }},
        ChangeCase{"AlteredCopyOfFolder", ItemShape::kTree,
                   [](const fs::path&, const fs::path& payload) {
                     fs::remove(payload / "latest");
                     fs::create_directory_symlink("elsewhere", payload / "latest");
                   }},
        ChangeCase{"ForeignFileInCopyOfFolder", ItemShape::kTree,
                   [](const fs::path&, const fs::path& payload) {
                     writeFile(payload / "sub" / "not-ours.txt", "someone else's");
                   },
                   true},
        // The copy alone would go, but the staging entry holds another's
        // entry beside it.
        ChangeCase{"ForeignEntryBesideAnAlteredCopyOfFile", ItemShape::kFile,
                   [](const fs::path&, const fs::path& payload) {
                     writeFile(payload, "%PDF-1.7 quarterlx");
                     writeFile(payload.parent_path() / "notes.txt", "someone else's");
                   },
                   true},
        ChangeCase{"ForeignFolderBesideTheCopyOfATouchedFolder", ItemShape::kTree,
                   [](const fs::path& local, const fs::path& payload) {
                     touch(local / "sub" / "b.raw");
                     fs::create_directory(payload.parent_path() / "theirs");
                   },
                   true},
        ChangeCase{"LinkInCopyOfFolderMadeAFolder", ItemShape::kTree,
                   [](const fs::path&, const fs::path& payload) {
                     fs::remove(payload / "latest");
                     fs::create_directory(payload / "latest");
                   },
                   true}),
    [](const ::testing::TestParamInfo<ChangeCase>& param) {
      return std::string(param.param.label);
    });

// Every outcome of a transfer from the activity's start on ends it exactly
// once: were one left open, no later transfer would report activity again.
TEST(TransferActivityTest, EveryBeginHasExactlyOneEnd) {
  DeclaredShare share;
  for (const char* name : {"busy.txt", "changing.txt", "refused.txt", "reused.txt", "good.txt"}) {
    writeFile(share.downloads() / name, std::string("contents of ") + name);
    makeQuiet(share.downloads() / name);
  }
  copyTree(share.downloads() / "reused.txt", share.nasFolder() / "reused.txt");
  std::vector<bool> activity;
  // Each transfer by an engine of its own, built with `hooks`.
  const auto transfer = [&](const std::string& name, StepHooks hooks = {}) {
    const auto engine =
        share.engine(nullptr, std::move(hooks),
                     EngineCallbacks{.activity = [&](bool active) { activity.push_back(active); }});
    return messageOf([&] { transferAlone(*engine, name, share.destination()); });
  };

  {
    ChildProcess holder({.openFile = share.downloads() / "busy.txt"});
    EXPECT_EQ(transfer("busy.txt"), "busy.txt is in use; waiting.");
    EXPECT_TRUE(activity.empty());
  }

  EXPECT_EQ(transfer("changing.txt",
                     {.afterCopy = [&] { appendToFile(share.downloads() / "changing.txt", "!"); }}),
            "Copy verification failed or changing.txt changed. Local contents are retained.");
  EXPECT_EQ(activity, kOneActivity);

  activity.clear();
  EXPECT_EQ(
      transfer("refused.txt",
               {.afterCommit = [&] { appendToFile(share.nasFolder() / "refused.txt", "!"); }}),
      "NAS verification failed for refused.txt. Local files will be retained.");
  EXPECT_EQ(activity, kOneActivity);

  for (const char* name : {"reused.txt", "good.txt"}) {
    activity.clear();
    EXPECT_EQ(transfer(name), "(no failure)");
    EXPECT_EQ(activity, kOneActivity) << name;
  }
}

// ---- Publication ----------------------------------------------------------

class PublicationTest : public ::testing::Test {
 protected:
  PublicationTest() : share_(), engine_(share_.engine()) {}

  // A staged tree on the share, aged, with a folder and a file of unusual
  // permissions, so that metadata left uncopied shows.
  fs::path stageTree() {
    // Stands for a staged payload: files and folders nested four levels deep, an empty folder that
    // no file would bring along, and a relative link to a folder.
    const fs::path tree = share_.nasFolder() / ".staging" / "payload";
    writeFile(tree / "a" / "b" / "c" / "deep.txt", "deep");
    writeFile(tree / "top.txt", "top");
    fs::create_directories(tree / "a" / "b" / "empty");
    fs::create_directory_symlink("a/b", tree / "shortcut");
    fs::permissions(tree / "top.txt", fs::perms(0640));
    fs::permissions(tree / "a" / "b", fs::perms(0750));
    // Comes last because creating entries and renaming links renews the times of the folders that
    // hold them.
    makeQuiet(tree);
    return tree;
  }

  fs::path target(const std::string& name = "published") const { return share_.nasFolder() / name; }

  // The publisher's steps, each under the engine's lock.
  void publish(const fs::path& source, const fs::path& target, const ContentManifest& contents,
               TransferReceipt* receipt = nullptr) {
    engine_->store().withLock([&](const LockHeld& lock) {
      engine_->publisher().publish(source, target, contents, lock, receipt);
    });
  }
  void copyExclusiveContents(const fs::path& source, const fs::path& target,
                             const ContentManifest& contents) {
    engine_->store().withLock([&](const LockHeld& lock) {
      engine_->publisher().copyExclusiveContents(source, target, contents, lock);
    });
  }
  void moveExclusive(const fs::path& from, const fs::path& to) {
    engine_->store().withLock(
        [&](const LockHeld& lock) { engine_->publisher().moveExclusive(from, to, lock); });
  }

  DeclaredShare share_;
  std::unique_ptr<DownloadsTransferEngine> engine_;
};

// Uses lstat, so a link is described itself and not its target. The failure is recorded with
// EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a value; the caller then
// gets a zeroed struct.
struct stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST_F(PublicationTest, ExclusiveCopyRebuildsTheTreeFromTheManifest) {
  const fs::path source = stageTree();
  const ContentManifest contents = engine_->reader().manifest(source);
  const TreeImage expected = imageOf(source);
  // The staged link no longer says what was verified: the manifest decides.
  fs::remove(source / "shortcut");
  fs::create_directory_symlink("somewhere/else", source / "shortcut");
  makeQuiet(source);

  copyExclusiveContents(source, target(), contents);

  EXPECT_EQ(imageOf(target()), expected);
  EXPECT_EQ(fs::read_symlink(target() / "shortcut"), "a/b");
  EXPECT_EQ(statOf(target() / "top.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(target() / "a" / "b").st_mode & 07777, 0750u);
  // Folder times are set after everything inside them exists.
  for (const char* folder : {"", "a", "a/b", "a/b/c", "a/b/empty"}) {
    const fs::path from = std::string(folder).empty() ? source : source / folder;
    const fs::path to = std::string(folder).empty() ? target() : target() / folder;
    EXPECT_EQ(statOf(to).st_mtim.tv_sec, statOf(from).st_mtim.tv_sec) << folder;
  }
}

TEST_F(PublicationTest, ExclusiveCopyNeverWritesIntoAnExistingEntry) {
  const fs::path source = stageTree();
  writeFile(share_.nasFolder() / "one.txt", "verified");
  const ContentManifest file = engine_->reader().manifest(share_.nasFolder() / "one.txt");
  const ContentManifest tree = engine_->reader().manifest(source);
  writeFile(target("taken.txt"), "already here");
  const std::uint64_t takenInode = inodeOf(target("taken.txt"));
  fs::create_directory(target("taken-folder"));

  EXPECT_EQ(messageOf([&] {
              copyExclusiveContents(share_.nasFolder() / "one.txt", target("taken.txt"), file);
            }),
            retained("Create NAS file without overwriting", target("taken.txt"), "File exists"));
  EXPECT_EQ(readFile(target("taken.txt")), "already here");
  EXPECT_EQ(inodeOf(target("taken.txt")), takenInode);

  EXPECT_EQ(
      messageOf([&] { copyExclusiveContents(source, target("taken-folder"), tree); }),
      retained("Create NAS directory without overwriting", target("taken-folder"), "File exists"));
  EXPECT_EQ(imageOf(target("taken-folder")), (TreeImage{{"", "dir"}}));
}

TEST_F(PublicationTest, ManifestsThatCannotBePublishedAreRefused) {
  const fs::path source = stageTree();
  ContentManifest link;
  link[""].kind = EntryKind::link;
  link[""].link = "a/b";
  ContentManifest rootless = engine_->reader().manifest(source);
  rootless.erase("");
  ContentManifest strange = engine_->reader().manifest(source);
  strange["a/b/c/deep.txt"].kind = EntryKind::unknown;
  strange["a/b/c/deep.txt"].unknownKind = "fifo";

  EXPECT_EQ(messageOf([&] { copyExclusiveContents(source, target(), link); }),
            "Only files and directories can be published.");
  EXPECT_EQ(messageOf([&] { copyExclusiveContents(source, target(), rootless); }),
            "The verified copy has no root entry.");
  EXPECT_FALSE(present(target()));
  EXPECT_EQ(messageOf([&] { copyExclusiveContents(source, target(), strange); }),
            "The verified copy contains an unsupported entry.");
}

TEST_F(PublicationTest, RenameOntoATakenNameFailsAndKeepsBoth) {
  const fs::path source = stageTree();
  const ContentManifest contents = engine_->reader().manifest(source);
  const TreeImage staged = imageOf(source);
  writeFile(target(), "another machine's upload");

  EXPECT_EQ(messageOf([&] { publish(source, target(), contents); }),
            retained("Publish without overwriting", target(), "File exists"));
  EXPECT_EQ(readFile(target()), "another machine's upload");
  EXPECT_EQ(imageOf(source), staged);
}

// On a share that cannot rename exclusively, publication rebuilds the copy
// entry by entry and keeps the payload staged; the local move has no
// fallback at all. Runs in a child process whose kernel filter refuses the
// exclusive rename for good.
TEST_F(PublicationTest, ShareWithoutExclusiveRenamePublishesByCopy) {
  if (!canRefuseExclusiveRename()) {
    GTEST_SKIP() << "no system-call filter for this machine";
  }
  const fs::path source = stageTree();
  const ContentManifest contents = engine_->reader().manifest(source);
  const TreeImage staged = imageOf(source);
  writeFile(target("taken"), "already here");
  writeFile(share_.downloads() / "item.txt", "local");

  EXPECT_EXIT(
      {
        std::vector<std::string> problems;
        const auto check = [&](bool ok, const std::string& what) {
          if (!ok) {
            problems.push_back(what);
          }
        };
        refuseExclusiveRename();
        const std::string published = messageOf([&] { publish(source, target(), contents); });
        check(published == "(no failure)", "publish: " + published);
        check(imageOf(target()) == staged, "the published copy differs from the payload");
        check(imageOf(source) == staged, "the payload did not stay staged");

        const std::string taken = messageOf([&] { publish(source, target("taken"), contents); });
        check(taken == retained("Create NAS directory without overwriting", target("taken"),
                                "File exists"),
              "taken name: " + taken);
        check(readFile(target("taken")) == "already here", "the taken name was written");

        const fs::path moved = share_.downloads() / ".held";
        const std::string move =
            messageOf([&] { moveExclusive(share_.downloads() / "item.txt", moved); });
        check(move == retained("Move without overwriting", moved, "Invalid argument"),
              "local move: " + move);
        check(present(share_.downloads() / "item.txt") && !present(moved),
              "the local move fell back to something else");
        for (const auto& problem : problems) {
          std::fprintf(stderr, "%s\n", problem.c_str());
        }
        ::_exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A publication by copy reads its copy back: a staged payload that no
// longer holds what was verified (changed on the share since) is refused
// at the target, and the payload stays staged.
TEST_F(PublicationTest, ACopyPublicationOfAPayloadChangedSinceItsVerificationIsRefused) {
  if (!canRefuseExclusiveRename()) {
    GTEST_SKIP() << "no system-call filter for this machine";
  }
  const fs::path source = stageTree();
  const ContentManifest contents = engine_->reader().manifest(source);
  appendToFile(source / "top.txt", " and more");

  EXPECT_EXIT(
      {
        refuseExclusiveRename();
        const std::string published = messageOf([&] { publish(source, target(), contents); });
        ::_exit(published == "The final NAS copy failed verification; local contents are retained."
                    ? 0
                    : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(present(source / "top.txt"));
}

// Where the share makes hard links, a file is published by link: the name
// appears whole or not at all, and only the staged name is removed after.
// A taken name fails with EEXIST and nothing changes on either side.
TEST_F(PublicationTest, ShareWithoutExclusiveRenamePublishesAFileByLink) {
  if (!canRefuseExclusiveRename()) {
    GTEST_SKIP() << "no system-call filter for this machine";
  }
  const fs::path source = share_.nasFolder() / ".staging" / "payload";
  writeFile(source, "verified bytes");
  const ContentManifest contents = engine_->reader().manifest(source);
  const std::uint64_t stagedInode = inodeOf(source);
  writeFile(target("taken"), "already here");
  const std::uint64_t takenInode = inodeOf(target("taken"));

  EXPECT_EXIT(
      {
        std::vector<std::string> problems;
        const auto check = [&](bool ok, const std::string& what) {
          if (!ok) {
            problems.push_back(what);
          }
        };
        refuseExclusiveRename();
        const std::string taken = messageOf([&] { publish(source, target("taken"), contents); });
        check(taken == retained("Publish without overwriting", target("taken"), "File exists"),
              "taken name: " + taken);
        check(readFile(target("taken")) == "already here" && inodeOf(target("taken")) == takenInode,
              "the taken name changed");
        check(present(source) && inodeOf(source) == stagedInode, "the staged file changed");

        const std::string published = messageOf([&] { publish(source, target(), contents); });
        check(published == "(no failure)", "publish: " + published);
        check(present(target()) && inodeOf(target()) == stagedInode,
              "the published name is not the staged file itself");
        check(readFile(target()) == "verified bytes", "the published bytes differ");
        check(!present(source), "the staged name stayed");
        for (const auto& problem : problems) {
          std::fprintf(stderr, "%s\n", problem.c_str());
        }
        ::_exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A publication by copy that is given its receipt journals that it has
// begun and, once the root exists, the root's identity; the folder built
// there is the entry the journal names.
TEST_F(PublicationTest, CopyPublicationJournalsTheCreatedRoot) {
  if (!canRefuseExclusiveRename()) {
    GTEST_SKIP() << "no system-call filter for this machine";
  }
  const fs::path source = stageTree();
  const ContentManifest contents = engine_->reader().manifest(source);
  TransferReceipt receipt;
  receipt.id = makeUUID();
  receipt.name = "published";
  receipt.destination = share_.destination();
  receipt.targetName = "published";
  receipt.identities = {{"", ItemIdentity{}}};
  receipt.contents = contents;
  receipt.phase = Phase::verified;

  EXPECT_EXIT(
      {
        refuseExclusiveRename();
        publish(source, target(), contents, &receipt);
        const auto journal = share_.engine()->store().journal().receipts;
        struct stat info {};
        const bool named =
            journal.size() == 1 && journal[0].publication &&
            journal[0].publication->targetName == "published" && journal[0].publication->created &&
            ::lstat(target().c_str(), &info) == 0 &&
            journal[0].publication->created->device == static_cast<std::int64_t>(info.st_dev) &&
            journal[0].publication->created->inode == info.st_ino &&
            journal[0].publication->created->kind == EntryKind::directory && journal[0] == receipt;
        ::_exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace larkferry::test
