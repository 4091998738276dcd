// SPDX-License-Identifier: GPL-3.0-or-later
// The state store on a temporary home: construction, reload and its
// refusals, the protected write, save with its cap, the transfer lock against
// this process and another one, the flushes; and the activity counter.

#include "engine/state_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/activity.h"
#include "engine/downloads_transfer_engine.h"
#include "platform/sha256.h"
#include "records/json_codec.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/record_printers.h"
#include "support/sample_records.h"
#include "support/scoped_environment.h"
#include "support/sentences.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

// Each test drives engines over a temporary home and compares the journal in memory, the files on
// disk and the text of failures. State gets in either through putStateFile, followed by a
// construction, reload or withLock that reads it, or through EngineTestDoor, which calls the
// engine's own save and write. journalOnDisk decodes the journal file apart from the engine, so a
// test can tell what was written from what is merely in memory.
constexpr const char* kLocked = test::sentence::kLocked;
constexpr const char* kInvalidEntry =
    "The transfer journal contains an invalid entry. No local files were removed.";

std::string unreadableJournal(const fs::path& journal) {
  return "The transfer journal could not be read. Local files have not been removed. Keep " +
         journal.string() + " intact.";
}

std::string fixtureText(const char* name) {
  return test::readFile(std::string(LARKFERRY_SOURCE_DIR) + "/tests/fixtures/" + name);
}

// The fixture journal with one mode that does not fit in 16 bits.
std::string replacedMode(std::string journal) {
  // 16877 is octal 040755, a directory with permissions 0755, while 70000 is above the 16-bit
  // maximum of 65535. If the fixture ever lost this text, find would return npos and replace would
  // throw, so the case could not go on with an unchanged journal.
  const std::string from = "\"mode\": 16877";
  return journal.replace(journal.find(from), from.size(), "\"mode\": 70000");
}

// Gives each outcome its own text, so comparing the result with an expected sentence also fails,
// and says why, when nothing was thrown or the exception had another type.
template <class Call>
std::string failureOf(Call&& call) {
  try {
    call();
  } catch (const TransferFailure& failure) {
    return failure.message();
  } catch (const std::exception& other) {
    return std::string("not a TransferFailure: ") + other.what();
  }
  return "no failure";
}

// `receipt` saved under the store's lock.
void save(StateStore& store, const TransferReceipt& receipt) {
  store.withLock([&](const LockHeld& lock) { store.save(receipt, lock); });
}

std::vector<std::string> idsOf(const TransferJournal& journal) {
  std::vector<std::string> ids;
  for (const auto& receipt : journal.receipts) {
    ids.push_back(receipt.id);
  }
  return ids;
}

class StateStoreTest : public ::testing::Test {
 protected:
  // Puts `bytes` at the state file `name`, making the state folder first.
  void putStateFile(const std::string& name, const std::string& bytes) {
    fs::create_directories(world_.stateDirectory());
    test::writeFile(world_.stateDirectory() / name, bytes);
  }

  // A store of the world's state folder, read afresh.
  std::unique_ptr<StateStore> openStore() const {
    return std::make_unique<StateStore>(world_.stateDirectory(), world_.downloads(),
                                        world_.mounts());
  }

  TransferJournal journalOnDisk() const {
    return decode<TransferJournal>(
        test::readFile(world_.stateDirectory() / "downloads-transfers.json"));
  }

  test::DeclaredShare world_{test::NasLayout::isMountPoint};
};

// ---- Construction ------------------------------------------------------------------

TEST_F(StateStoreTest, AFreshHomeConstructsEmptyAndCreatesNothing) {
  const auto before = test::treeListing(world_.root());
  const auto engine = world_.engineWithNoFolder();
  const auto store = openStore();
  EXPECT_EQ(test::treeListing(world_.root()), before);

  EXPECT_FALSE(store->destination().has_value());
  EXPECT_EQ(store->journal(), TransferJournal{});
  EXPECT_TRUE(store->arrivals().empty());
  EXPECT_EQ(store->journalPath(), world_.stateDirectory() / "downloads-transfers.json");
  EXPECT_EQ(store->arrivalsPath(), world_.stateDirectory() / "downloads-arrivals.json");
  EXPECT_EQ(store->configurationPath(),
            world_.stateDirectory() / "downloads-transfer-settings.json");
  EXPECT_EQ(store->retriesPath(), world_.stateDirectory() / "downloads-retries.json");
  EXPECT_EQ(store->directory(), world_.stateDirectory());
  EXPECT_EQ(engine->downloads(), world_.downloads());
  EXPECT_EQ(engine->store().directory(), world_.stateDirectory());
}

TEST_F(StateStoreTest, TheDefaultStateFolderFollowsXdgDataHomeForTheUsersOwnHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home;      // HOME, absent: unset
    std::optional<std::string> dataHome;  // XDG_DATA_HOME, absent: unset
    fs::path expected;
  };
  const fs::path data = world_.root() / "data";
  const fs::path inHome = world_.home() / ".local/share/Larkferry";
  const std::vector<Case> cases = {
      {"the user's home", world_.home().string(), data.string(), data / "Larkferry"},
      {"HOME with a trailing slash", world_.home().string() + "/", data.string(),
       data / "Larkferry"},
      {"no XDG_DATA_HOME", world_.home().string(), std::nullopt, inHome},
      {"an empty XDG_DATA_HOME", world_.home().string(), "", inHome},
      {"a relative XDG_DATA_HOME", world_.home().string(), "data", inHome},
      {"another user's home", "/root/elsewhere", data.string(), inHome},
      {"no HOME", std::nullopt, data.string(), inHome},
  };
  for (const Case& c : cases) {
    const test::ScopedEnvironment home("HOME", c.home);
    const test::ScopedEnvironment dataHome("XDG_DATA_HOME", c.dataHome);
    const DownloadsTransferEngine engine(world_.home(), std::nullopt, nullptr, world_.mounts());
    EXPECT_EQ(engine.store().directory(), c.expected) << c.name;
  }
}

TEST_F(StateStoreTest, TheSettingsFileGivesTheDestination) {
  // Any layout and member order reads.
  putStateFile("downloads-transfer-settings.json",
               R"({"path":"/srv/nas/In","mountSource":"//nas/share","fileSystem":"smbfs",)"
               R"("mountPoint":"/srv/nas","note":"ignored"})");
  EXPECT_EQ(openStore()->destination(),
            (NASDestination{"/srv/nas/In", "/srv/nas", "//nas/share", "smbfs"}));
}

TEST_F(StateStoreTest, AnUnreadableSettingsFileLeavesNoFolderChosenAndIsKept) {
  for (const std::string bytes : {"{}", "", "not JSON", R"({"path":"/x"})"}) {
    putStateFile("downloads-transfer-settings.json", bytes);
    const auto store = openStore();
    EXPECT_EQ(store->destination(), std::nullopt) << bytes;
    EXPECT_TRUE(store->destinationUnreadable()) << bytes;
    EXPECT_EQ(test::readFile(store->configurationPath()), bytes);
    store->withLock(
        [&](const LockHeld& lock) { store->saveDestination(world_.destination(), lock); });
    EXPECT_FALSE(store->destinationUnreadable()) << bytes;
    EXPECT_EQ(openStore()->destination(), world_.destination()) << bytes;
  }
}

TEST_F(StateStoreTest, TheOldStateFileMigratesASharedFolderWithoutWritingAnything) {
  fs::create_directory(world_.nasFolder() / "Downloads");
  putStateFile("state.json", R"({"version": 3, "folders": {"Documents": {"target": "/elsewhere"},)"
                             R"( "Downloads": {"target": ")" +
                                 (world_.nasFolder() / "Downloads").string() +
                                 R"(", "linked": true}}})");
  const auto before = test::treeListing(world_.root());
  const auto stateBefore = test::readFile(world_.stateDirectory() / "state.json");

  const auto store = openStore();
  EXPECT_EQ(store->destination(), (NASDestination{(world_.nasFolder() / "Downloads").string(),
                                                  world_.nasFolder().string(),
                                                  test::DeclaredShare::kShareSource, "smbfs"}));
  EXPECT_EQ(test::treeListing(world_.root()), before);
  EXPECT_EQ(test::readFile(world_.stateDirectory() / "state.json"), stateBefore);
}

TEST_F(StateStoreTest, AnOldStateFileThatLeadsNowhereIsIgnoredSilently) {
  const std::string share = world_.nasFolder().string();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "folders"},
      {"a list", "[]"},
      {"no folders", R"({"Downloads": {"target": ")" + share + R"("}})"},
      {"folders a list", R"({"folders": [{"target": ")" + share + R"("}]})"},
      {"a folder that is no object",
       R"({"folders": {"Music": 3, "Downloads": {"target": ")" + share + R"("}}})"},
      {"no Downloads", R"({"folders": {"Documents": {"target": ")" + share + R"("}}})"},
      {"no target", R"({"folders": {"Downloads": {"path": ")" + share + R"("}}})"},
      {"target a number", R"({"folders": {"Downloads": {"target": 5}}})"},
      {"target a local folder",
       R"({"folders": {"Downloads": {"target": ")" + world_.home().string() + R"("}}})"},
      {"target gone", R"({"folders": {"Downloads": {"target": ")" + share + R"(/gone"}}})"},
  };
  for (const auto& [name, bytes] : cases) {
    putStateFile("state.json", bytes);
    std::unique_ptr<StateStore> store;
    ASSERT_NO_THROW(store = openStore()) << name;
    EXPECT_FALSE(store->destination().has_value()) << name;
  }
}

TEST_F(StateStoreTest, TheSettingsFileWinsOverTheOldStateFile) {
  putStateFile("state.json", R"({"folders": {"Downloads": {"target": ")" +
                                 world_.nasFolder().string() + R"("}}})");
  putStateFile("downloads-transfer-settings.json",
               encode(NASDestination{"/srv/nas/In", "/srv/nas", "//nas/share", "smbfs"}));
  EXPECT_EQ(openStore()->destination()->path, "/srv/nas/In");
}

// ---- Reload ------------------------------------------------------------------------------

TEST_F(StateStoreTest, AnUnreadableJournalNamesItsFullPath) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "journal"},
      {"an empty object", "{}"},
      {"mode too wide", replacedMode(fixtureText("journal-one-receipt.json"))},
  };
  const auto store = openStore();
  const fs::path journal = world_.stateDirectory() / "downloads-transfers.json";
  for (const auto& [name, bytes] : cases) {
    putStateFile("downloads-transfers.json", bytes);
    EXPECT_EQ(failureOf([&] { openStore(); }), unreadableJournal(journal)) << name;
    bool ran = false;
    EXPECT_EQ(failureOf([&] { store->withLock([&](const LockHeld&) { ran = true; }); }),
              unreadableJournal(journal))
        << name;
    EXPECT_FALSE(ran) << name;
    EXPECT_EQ(failureOf([&] { store->reload(); }), unreadableJournal(journal)) << name;
  }
}

TEST_F(StateStoreTest, AnInvalidReceiptMakesTheJournalInvalid) {
  auto journal = test::fixtureJournal();
  journal.receipts.push_back(test::fileReceipt(test::numberedId(2), Phase::unknown));
  journal.receipts.back().unknownPhase = "completed";
  putStateFile("downloads-transfers.json", encode(journal));
  EXPECT_EQ(failureOf([&] { openStore(); }), kInvalidEntry);

  journal.receipts.back().phase = Phase::complete;
  journal.receipts.back().contents["../escape"] = ItemContent{EntryKind::file, 0, "", "", {}, {}};
  putStateFile("downloads-transfers.json", encode(journal));
  EXPECT_EQ(failureOf([&] { openStore(); }), kInvalidEntry);
}

TEST_F(StateStoreTest, ReloadReplacesTheMirrorsAndKeepsThemWhenTheFilesAreMissing) {
  const auto store = openStore();
  putStateFile("downloads-transfers.json", fixtureText("journal-one-receipt.json"));
  const ArrivalMap arrivals = {{"a.iso", ArrivalObservation{std::string(64, '0'), Instant{5.5}}}};
  putStateFile("downloads-arrivals.json", encode(arrivals));
  store->reload();
  EXPECT_EQ(store->journal(), test::fixtureJournal());
  EXPECT_EQ(store->arrivals(), arrivals);

  fs::remove(store->journalPath());
  fs::remove(store->arrivalsPath());
  store->reload();
  EXPECT_EQ(store->journal(), test::fixtureJournal());
  EXPECT_EQ(store->arrivals(), arrivals);
}

// A reload may take the journal it decoded before when the file holds the
// same bytes; it must never keep what memory became, nor miss a new file.
TEST_F(StateStoreTest, EveryReloadGivesWhatTheFileHoldsNow) {
  const auto store = openStore();
  const TransferJournal first{1, {test::fileReceipt(test::numberedId(1), Phase::holding)}};
  TransferJournal second = first;
  second.receipts[0].phase = Phase::copying;  // the same length: a file of the same size
  TransferJournal invalid = first;
  invalid.receipts[0].phase = Phase::unknown;
  invalid.receipts[0].unknownPhase = "holdiny";

  const auto reloaded = [&] {
    store->reload();
    return store->journal();
  };
  putStateFile("downloads-transfers.json", encode(first));
  EXPECT_EQ(reloaded(), first);
  EXPECT_EQ(reloaded(), first) << "the same bytes again";

  putStateFile("downloads-transfers.json", encode(second));
  EXPECT_EQ(reloaded(), second);
  putStateFile("downloads-transfers.json", encode(first));
  EXPECT_EQ(reloaded(), first);

  putStateFile("downloads-transfers.json", encode(invalid));
  EXPECT_EQ(failureOf([&] { store->reload(); }), kInvalidEntry);
  EXPECT_EQ(failureOf([&] { store->reload(); }), kInvalidEntry) << "the same bytes again";
  putStateFile("downloads-transfers.json", "{");
  EXPECT_EQ(failureOf([&] { store->reload(); }), unreadableJournal(store->journalPath()));
  EXPECT_EQ(store->journal(), invalid) << "an unreadable file leaves memory as it was";

  putStateFile("downloads-transfers.json", encode(first));
  save(*store, second.receipts[0]);
  EXPECT_EQ(reloaded(), second) << "after its own write";
}

TEST_F(StateStoreTest, UnreadableArrivalsAndRetriesAreSetAsideWithOneNotice) {
  const std::string bytes = R"({"a": {"fingerprint": "x"}})";
  putStateFile("downloads-arrivals.json", bytes);
  putStateFile("downloads-retries.json", "[1, 2]");
  std::vector<std::string> notices;
  const StateStore store(world_.stateDirectory(), world_.downloads(), world_.mounts(),
                         [&](const std::string& line) { notices.push_back(line); });
  EXPECT_TRUE(store.arrivals().empty());
  EXPECT_TRUE(store.readRetries().empty());
  EXPECT_FALSE(fs::exists(store.arrivalsPath()));
  EXPECT_FALSE(fs::exists(store.retriesPath()));
  EXPECT_EQ(test::readFile(fs::path(store.arrivalsPath()) += ".unreadable"), bytes);
  EXPECT_EQ(test::readFile(fs::path(store.retriesPath()) += ".unreadable"), "[1, 2]");
  EXPECT_EQ(notices,
            (std::vector<std::string>{
                "The arrivals file " + store.arrivalsPath().string() +
                    " could not be read; it was set aside as downloads-arrivals.json.unreadable "
                    "and is rebuilt. Items in Downloads wait anew.",
                "The retries file " + store.retriesPath().string() +
                    " could not be read; it was set aside as downloads-retries.json.unreadable "
                    "and is rebuilt. Items that were failing are tried again."}));
}

// ---- Protected write and save -----------------------------------------------------------

TEST_F(StateStoreTest, ASavedJournalMatchesTheFixtureByteForByte) {
  const auto store = openStore();
  save(*store, test::fixtureJournal().receipts.front());
  EXPECT_EQ(test::readFile(store->journalPath()), fixtureText("journal-one-receipt.json"));
}

TEST_F(StateStoreTest, FirstLockAndWriteCreateTheStateFolder0700AndFiles0600) {
  const auto store = openStore();
  store->withLock([](const LockHeld&) {});
  for (const fs::path& folder :
       {world_.home() / ".local", world_.home() / ".local/share", world_.stateDirectory()}) {
    EXPECT_EQ(test::permissions(folder), 0700u) << folder;
  }
  EXPECT_EQ(test::permissions(store->lockPath()), 0600u);
  EXPECT_EQ(fs::file_size(store->lockPath()), 0u);

  save(*store, test::fileReceipt(test::numberedId(1), Phase::copying));
  store->withLock(
      [&](const LockHeld& lock) { store->write(store->arrivals(), store->arrivalsPath(), lock); });
  store->withLock([&](const LockHeld& lock) {
    store->write(world_.destination(), store->configurationPath(), lock);
  });
  for (const fs::path& file : {store->journalPath(), store->journalLogPath(), store->arrivalsPath(),
                               store->configurationPath()}) {
    EXPECT_EQ(test::permissions(file), 0600u) << file;
  }
  // Nothing but the four files and the lock: no temporary file is left.
  EXPECT_EQ(test::treeListing(world_.stateDirectory()),
            (std::vector<std::string>{
                "f downloads-arrivals.json", "f downloads-transfer-settings.json",
                "f downloads-transfers.json", "f downloads-transfers.log", "f lock"}));
}

TEST_F(StateStoreTest, AnExistingStateFolderKeepsItsPermissions) {
  fs::create_directories(world_.stateDirectory());
  ASSERT_EQ(::chmod(world_.stateDirectory().c_str(), 0751), 0);
  putStateFile("downloads-transfers.json", encode(TransferJournal{}));
  ASSERT_EQ(::chmod((world_.stateDirectory() / "downloads-transfers.json").c_str(), 0644), 0);

  const auto store = openStore();
  save(*store, test::fileReceipt(test::numberedId(1), Phase::copying));
  EXPECT_EQ(test::permissions(world_.stateDirectory()), 0751u);
  EXPECT_EQ(test::permissions(store->journalPath()), 0600u);
}

TEST_F(StateStoreTest, SaveReplacesAReceiptInPlace) {
  const auto store = openStore();
  for (int n = 1; n <= 3; ++n) {
    save(*store, test::fileReceipt(test::numberedId(n), Phase::copying));
  }
  auto changed = test::fileReceipt(test::numberedId(2), Phase::verified);
  changed.targetName = "report (2).pdf";
  save(*store, changed);

  const std::vector<std::string> order = {test::numberedId(1), test::numberedId(2),
                                          test::numberedId(3)};
  EXPECT_EQ(idsOf(store->journal()), order);
  EXPECT_EQ(store->journal().receipts[1], changed);
  EXPECT_EQ(journalOnDisk(), store->journal());
}

TEST_F(StateStoreTest, AFinishedReceiptMovesBehindTheActiveOnes) {
  const auto store = openStore();
  save(*store, test::fileReceipt(test::numberedId(1), Phase::committed));
  save(*store, test::fileReceipt(test::numberedId(2), Phase::abandoned));
  save(*store, test::fileReceipt(test::numberedId(3), Phase::copying));
  // Appended after a terminal one, an active receipt still goes first.
  EXPECT_EQ(
      idsOf(store->journal()),
      (std::vector<std::string>{test::numberedId(1), test::numberedId(3), test::numberedId(2)}));

  // Finished now, it is the newest finished receipt.
  save(*store, test::fileReceipt(test::numberedId(1), Phase::complete));
  EXPECT_EQ(
      idsOf(store->journal()),
      (std::vector<std::string>{test::numberedId(3), test::numberedId(2), test::numberedId(1)}));
  EXPECT_EQ(journalOnDisk(), store->journal());
}

// With 200 finished receipts kept, a transfer that finishes now, or one
// abandoned now, must be in the journal afterwards: the oldest one goes.
TEST_F(StateStoreTest, AReceiptThatFinishesNowIsKeptWhenTheCapIsReached) {
  for (const Phase ending : {Phase::complete, Phase::abandoned}) {
    SCOPED_TRACE(toText(ending));
    TransferJournal journal;
    for (int n = 1; n <= 200; ++n) {
      journal.receipts.push_back(test::fileReceipt(test::numberedId(n), Phase::complete));
    }
    putStateFile("downloads-transfers.json", encode(journal));
    const auto store = openStore();
    save(*store, test::fileReceipt(test::numberedId(500), Phase::copying));
    save(*store, test::fileReceipt(test::numberedId(500), ending));

    const TransferJournal onDisk = journalOnDisk();
    ASSERT_EQ(onDisk.receipts.size(), 200u);
    EXPECT_EQ(onDisk.receipts.front().id, test::numberedId(2));
    EXPECT_EQ(onDisk.receipts.back().id, test::numberedId(500));
    EXPECT_EQ(onDisk.receipts.back().phase, ending);
  }
}

// An abandoned receipt whose item still sits in its holding folder is the
// only record of where that item is: the cap passes over it, even once its
// staging entry is settled.
TEST_F(StateStoreTest, TheCapNeverDropsAnAbandonedReceiptWhoseItemIsStillHeld) {
  const TransferReceipt held = test::fileReceipt(test::numberedId(1), Phase::abandoned);
  test::writeFile(world_.downloads() / held.holdingName() / "payload", "held bytes");
  TransferJournal journal{1, {held}};
  for (int n = 2; n <= 201; ++n) {
    journal.receipts.push_back(test::fileReceipt(test::numberedId(n), Phase::abandoned));
  }
  putStateFile("downloads-transfers.json", encode(journal));
  const auto store = openStore();
  for (int n = 1; n <= 201; ++n) {
    store->settleStagingEntry(test::numberedId(n));
  }
  save(*store, test::fileReceipt(test::numberedId(202), Phase::complete));

  const std::vector<std::string> ids = idsOf(journalOnDisk());
  ASSERT_EQ(ids.size(), 201u);
  EXPECT_EQ(ids[0], test::numberedId(1));
  EXPECT_EQ(ids[1], test::numberedId(3));
  EXPECT_EQ(ids.back(), test::numberedId(202));
}

// An abandoned receipt is the only proof that what its copy left staged on
// the NAS is the engine's own: the cap passes over it until its staging
// entry is settled, and drops it at the next save after.
TEST_F(StateStoreTest, TheCapKeepsAnAbandonedReceiptUntilItsStagingEntryIsSettled) {
  TransferJournal journal{1, {test::fileReceipt(test::numberedId(1), Phase::abandoned)}};
  for (int n = 2; n <= 200; ++n) {
    journal.receipts.push_back(test::fileReceipt(test::numberedId(n), Phase::complete));
  }
  putStateFile("downloads-transfers.json", encode(journal));
  save(*openStore(), test::fileReceipt(test::numberedId(201), Phase::complete));
  std::vector<std::string> ids = idsOf(journalOnDisk());
  ASSERT_EQ(ids.size(), 201u);
  EXPECT_EQ(ids[0], test::numberedId(1));
  EXPECT_EQ(ids[1], test::numberedId(2));

  const auto store = openStore();
  store->settleStagingEntry(test::numberedId(1));
  save(*store, test::fileReceipt(test::numberedId(202), Phase::complete));
  ids = idsOf(journalOnDisk());
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), test::numberedId(3));
  EXPECT_EQ(ids.back(), test::numberedId(202));
  EXPECT_EQ(journalOnDisk(), store->journal());
}

TEST_F(StateStoreTest, OnlyTheNewest200FinishedReceiptsAreKept) {
  TransferJournal journal{4, {test::fileReceipt(test::numberedId(1000), Phase::holding)}};
  for (int n = 1; n <= 200; ++n) {
    journal.receipts.push_back(
        test::fileReceipt(test::numberedId(n), n % 2 ? Phase::complete : Phase::abandoned));
  }
  putStateFile("downloads-transfers.json", encode(journal));
  const auto store = openStore();
  save(*store, test::fileReceipt(test::numberedId(201), Phase::complete));

  const TransferJournal onDisk = journalOnDisk();
  EXPECT_EQ(onDisk, store->journal());
  EXPECT_EQ(onDisk.version, 4);
  ASSERT_EQ(onDisk.receipts.size(), 201u);
  EXPECT_EQ(onDisk.receipts.front().id, test::numberedId(1000));
  // The oldest finished receipt went; the other 200 stay in order.
  for (int n = 2; n <= 201; ++n) {
    EXPECT_EQ(onDisk.receipts[static_cast<std::size_t>(n - 1)].id, test::numberedId(n));
  }
}

// A folder of `files` files, as a receipt records it.
TransferReceipt folderReceipt(const std::string& id, Phase phase, int files) {
  TransferReceipt receipt = test::fileReceipt(id, phase, "Photos");
  receipt.identities[""] = ItemIdentity{2049, 130, 040755, 4096, 1'700'000'000, 0, 0};
  receipt.contents[""] = ItemContent{EntryKind::directory, 0, "", "", {}, {}};
  const ItemContent file = test::fileReceipt(id, phase).contents.at("");
  for (int n = 0; n < files; ++n) {
    const std::string key = "img-" + std::to_string(n) + ".jpg";
    receipt.identities[key] =
        ItemIdentity{2049, static_cast<std::uint64_t>(200 + n), 0100644, 5, 1'700'000'000, 0, 0};
    receipt.contents[key] = file;
  }
  return receipt;
}

// Once complete, a transfer's receipt is never read for its item's listing
// again: the journal keeps the item's own entries, and stays as small as
// before the item was moved.
TEST_F(StateStoreTest, ACompleteReceiptKeepsOnlyTheItemsOwnEntries) {
  const auto store = openStore();
  const TransferReceipt active = folderReceipt(test::numberedId(1), Phase::holding, 1000);
  save(*store, active);
  const auto activeSize = fs::file_size(store->journalPath());
  EXPECT_EQ(journalOnDisk().receipts.front(), active);

  const TransferReceipt complete = folderReceipt(test::numberedId(1), Phase::complete, 1000);
  save(*store, complete);
  TransferReceipt expected = complete;
  expected.identities = {{"", complete.identities.at("")}};
  expected.contents = {{"", complete.contents.at("")}};
  EXPECT_EQ(journalOnDisk().receipts, std::vector<TransferReceipt>{expected});
  EXPECT_EQ(store->journal(), journalOnDisk());
  EXPECT_TRUE(journalOnDisk().receipts.front().isValid());
  EXPECT_LT(fs::file_size(store->journalPath()) * 100, activeSize);
  // The caller's receipt is its own: a cleanup after the save still has it whole.
  EXPECT_EQ(complete.contents.size(), 1001u);
}

// What an abandoned transfer left behind may still be looked for, and an
// active receipt is what recovery works from: both stay whole. A journal
// written before complete receipts were trimmed is trimmed at its next save.
TEST_F(StateStoreTest, OnlyCompleteReceiptsAreTrimmedAndOldOnesAtTheNextSave) {
  putStateFile("downloads-transfers.json",
               encode(TransferJournal{1,
                                      {folderReceipt(test::numberedId(1), Phase::complete, 50),
                                       folderReceipt(test::numberedId(2), Phase::abandoned, 50)}}));
  const auto store = openStore();
  ASSERT_EQ(store->journal().receipts.front().contents.size(), 51u);
  save(*store, folderReceipt(test::numberedId(3), Phase::verified, 50));

  const TransferJournal onDisk = journalOnDisk();
  ASSERT_EQ(idsOf(onDisk), (std::vector<std::string>{test::numberedId(3), test::numberedId(1),
                                                     test::numberedId(2)}));
  const std::vector<std::size_t> entries = {onDisk.receipts[0].contents.size(),
                                            onDisk.receipts[1].contents.size(),
                                            onDisk.receipts[2].contents.size()};
  EXPECT_EQ(entries, (std::vector<std::size_t>{51, 1, 51}));
  EXPECT_EQ(onDisk.receipts[1].identities.size(), 1u);
  EXPECT_EQ(onDisk.receipts[2].identities.size(), 51u);
  EXPECT_EQ(onDisk.receipts[1].contents.at(""),
            (ItemContent{EntryKind::directory, 0, "", "", {}, {}}));
}

// A journal file in another order (an active receipt behind a finished one,
// a complete one with its listing) is put in order at its first save; a
// receipt taken up again ("copying" over "abandoned") goes after the other
// active ones.
TEST_F(StateStoreTest, AJournalFileInAnotherOrderIsPutInOrderAtItsFirstSave) {
  putStateFile("downloads-transfers.json",
               encode(TransferJournal{1,
                                      {folderReceipt(test::numberedId(1), Phase::complete, 5),
                                       test::fileReceipt(test::numberedId(2), Phase::copying),
                                       test::fileReceipt(test::numberedId(3), Phase::abandoned),
                                       test::fileReceipt(test::numberedId(4), Phase::complete)}}));
  const auto store = openStore();
  save(*store, test::fileReceipt(test::numberedId(3), Phase::copying));
  EXPECT_EQ(idsOf(store->journal()),
            (std::vector<std::string>{test::numberedId(2), test::numberedId(3), test::numberedId(1),
                                      test::numberedId(4)}));
  EXPECT_EQ(store->journal().receipts[2].contents.size(), 1u);

  save(*store, test::fileReceipt(test::numberedId(2), Phase::verified));
  save(*store, test::fileReceipt(test::numberedId(5), Phase::copying));
  save(*store, test::fileReceipt(test::numberedId(3), Phase::abandoned));
  EXPECT_EQ(idsOf(store->journal()),
            (std::vector<std::string>{test::numberedId(2), test::numberedId(5), test::numberedId(1),
                                      test::numberedId(4), test::numberedId(3)}));
  EXPECT_EQ(store->journal().receipts[0].phase, Phase::verified);
  EXPECT_EQ(journalOnDisk(), store->journal());
}

TEST_F(StateStoreTest, SavingAll201FinishedReceiptsOneByOneLeavesTheNewest200) {
  const auto store = openStore();
  for (int n = 1; n <= 201; ++n) {
    save(*store, test::fileReceipt(test::numberedId(n), Phase::complete));
  }
  const TransferJournal onDisk = journalOnDisk();
  ASSERT_EQ(onDisk.receipts.size(), 200u);
  EXPECT_EQ(onDisk.receipts.front().id, test::numberedId(2));
  EXPECT_EQ(onDisk.receipts.back().id, test::numberedId(201));
}

TEST_F(StateStoreTest, FailureNamesTheOperationThePathAndTheSystemError) {
  EXPECT_EQ(callFailure("Open directory", "/nowhere/x", ENOENT).message(),
            "Open directory failed for /nowhere/x: No such file or directory. The NAS copy and "
            "any remaining local files are retained.");
  errno = EACCES;
  EXPECT_EQ(callFailure("Flush verified file", "/a b").message(),
            "Flush verified file failed for /a b: Permission denied. The NAS copy and any "
            "remaining local files are retained.");
}

TEST_F(StateStoreTest, FlushesSucceedOnOrdinaryEntriesAndRefuseLinksAndGaps) {
  const auto store = openStore();
  test::writeFile(world_.downloads() / "file", "x");
  fs::create_symlink("file", world_.downloads() / "link");
  fs::create_directory_symlink(world_.downloads(), world_.home() / "folder-link");

  EXPECT_NO_THROW(store->flushDirectory(world_.downloads()));
  EXPECT_NO_THROW(store->flushFile(world_.downloads() / "file"));
  EXPECT_EQ(failureOf([&] { store->flushDirectory(world_.downloads() / "gone"); }),
            "Open directory failed for " + (world_.downloads() / "gone").string() +
                ": No such file or directory. The NAS copy and any remaining local files are "
                "retained.");
  EXPECT_EQ(failureOf([&] { store->flushFile(world_.downloads() / "link"); }),
            "Open verified file failed for " + (world_.downloads() / "link").string() +
                ": Too many levels of symbolic links. The NAS copy and any remaining local files "
                "are retained.");
  EXPECT_EQ(failureOf([&] { store->flushDirectory(world_.home() / "folder-link"); }),
            "Open directory failed for " + (world_.home() / "folder-link").string() +
                ": Too many levels of symbolic links. The NAS copy and any remaining local files "
                "are retained.");
}

TEST_F(StateStoreTest, AFolderFlushThatTheFileSystemCannotDoCountsAsDone) {
  // procfs answers fsync with EINVAL, as some network file systems do for a
  // folder. For a folder that is success; for a file it is a failed flush.
  const auto store = openStore();
  EXPECT_NO_THROW(store->flushDirectory("/proc"));
  EXPECT_EQ(failureOf([&] { store->flushFile("/proc/self/status"); }),
            "Flush verified file failed for /proc/self/status: Invalid argument. The NAS copy and "
            "any remaining local files are retained.");
}

// ---- The journal's log --------------------------------------------------------------------

// The log's bytes as StateStore::save describes them, after the journal
// file whose bytes are `journal`.
std::string logHeader(const std::string& journal) {
  return "larkferry transfer log 1 " + sha256Hex(journal) + "\n";
}
std::string logRecord(const TransferReceipt& receipt) {
  const std::string text = encode(TransferJournal{1, {receipt}});
  return std::to_string(text.size()) + " " + sha256Hex(text) + "\n" + text + "\n";
}

TransferReceipt inPhase(Phase phase) {
  return test::fileReceipt(test::numberedId(1), phase);
}

// A reader takes the journal file, then the whole records of a log that
// follows its bytes. What an append cut short left at the end (a kill, a
// power cut) is ignored, and the next save writes over it; at the end of
// the locked body the journal is written whole and the log started again.
TEST_F(StateStoreTest, TheLogsWholeRecordsFollowTheJournalAndAnAppendCutShortIsIgnored) {
  const std::string committed = logRecord(inPhase(Phase::committed));
  std::string zeroed = committed;
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(zeroed.find('\n') + 1), zeroed.end() - 1,
            '\0');
  const struct {
    const char* name;
    std::string tail;
  } tails[] = {
      {"NothingAfterTheRecords", ""},
      {"ARecordCutShort", committed.substr(0, committed.size() / 2)},
      {"ItsLengthCutShort", committed.substr(0, 2)},
      {"ItsBytesNotWritten", zeroed},
      {"NoLineFeedAfterIt", committed.substr(0, committed.size() - 1)},
  };
  for (const auto& [name, tail] : tails) {
    SCOPED_TRACE(name);
    fs::remove_all(world_.stateDirectory());
    const std::string journal = encode(TransferJournal{1, {inPhase(Phase::copying)}});
    putStateFile("downloads-transfers.json", journal);
    putStateFile("downloads-transfers.log",
                 logHeader(journal) + logRecord(inPhase(Phase::verified)) + tail);
    const auto store = openStore();
    EXPECT_EQ(store->journal().receipts.at(0).phase, Phase::verified);

    store->withLock([&](const LockHeld& lock) {
      store->save(inPhase(Phase::holding), lock);
      // Appended where the whole records end, not after what was cut short.
      EXPECT_EQ(openStore()->journal().receipts.at(0).phase, Phase::holding);
    });
    EXPECT_EQ(journalOnDisk().receipts.at(0).phase, Phase::holding);
    EXPECT_EQ(test::readFile(store->journalLogPath()),
              logHeader(test::readFile(store->journalPath())));
    EXPECT_EQ(openStore()->journal(), store->journal());
  }
}

TEST_F(StateStoreTest, ALogThatFollowsOtherBytesIsFoldedInAlready) {
  const std::string journal = encode(TransferJournal{1, {inPhase(Phase::verified)}});
  putStateFile("downloads-transfers.json", journal);
  putStateFile("downloads-transfers.log",
               logHeader("the journal before") + logRecord(inPhase(Phase::copying)));
  EXPECT_EQ(openStore()->journal().receipts.at(0).phase, Phase::verified);
  // The log of a first pass, before any journal file was written, follows
  // the empty text.
  fs::remove(world_.stateDirectory() / "downloads-transfers.json");
  putStateFile("downloads-transfers.log", logHeader("") + logRecord(inPhase(Phase::copying)));
  EXPECT_EQ(openStore()->journal().receipts.at(0).phase, Phase::copying);
}

TEST_F(StateStoreTest, AWholeRecordThatIsNoReceiptMakesTheJournalUnreadable) {
  const std::string journal = encode(TransferJournal{});
  putStateFile("downloads-transfers.json", journal);
  const std::string two =
      encode(TransferJournal{1, {inPhase(Phase::copying), inPhase(Phase::copying)}});
  const std::string notJson = "not a journal";
  for (const std::string& text : {two, notJson}) {
    putStateFile("downloads-transfers.log", logHeader(journal) + std::to_string(text.size()) + " " +
                                                sha256Hex(text) + "\n" + text + "\n");
    EXPECT_EQ(failureOf([&] { openStore(); }),
              unreadableJournal(world_.stateDirectory() / "downloads-transfers.json"));
  }
}

// ---- The transfer lock ----------------------------------------------------------------------

TEST_F(StateStoreTest, WithLockReloadsThenRunsTheBodyAndReturnsItsResult) {
  const auto store = openStore();
  putStateFile("downloads-transfers.json", fixtureText("journal-one-receipt.json"));
  const auto receipts =
      store->withLock([&](const LockHeld&) { return store->journal().receipts.size(); });
  EXPECT_EQ(receipts, 1u);
}

TEST_F(StateStoreTest, TheLockIsReleasedWhenTheBodyThrows) {
  const auto store = openStore();
  EXPECT_THROW(
      store->withLock([](const LockHeld&) -> int { throw std::runtime_error("body failed"); }),
      std::runtime_error);
  EXPECT_EQ(store->withLock([](const LockHeld&) { return 7; }), 7);
}

TEST_F(StateStoreTest, ALockHeldByAnotherProcessFailsAtOnceWithoutReloading) {
  const auto store = openStore();
  store->withLock([](const LockHeld&) {});  // makes the state folder and the lock file
  const test::LockHolder holder(store->lockPath());

  // Garbage that a reload would refuse with its own message.
  putStateFile("downloads-transfers.json", "garbage");
  bool ran = false;
  EXPECT_EQ(failureOf([&] { store->withLock([&](const LockHeld&) { ran = true; }); }), kLocked);
  EXPECT_FALSE(ran);
  EXPECT_EQ(store->journal(), TransferJournal{});
}

TEST_F(StateStoreTest, TheLockIsFreeOnceTheOtherProcessEnds) {
  const auto store = openStore();
  store->withLock([](const LockHeld&) {});
  {
    const test::LockHolder holder(store->lockPath());
    EXPECT_EQ(failureOf([&] { store->withLock([](const LockHeld&) {}); }), kLocked);
  }
  EXPECT_NO_THROW(store->withLock([](const LockHeld&) {}));
}

TEST_F(StateStoreTest, TheLockHeldInThisProcessRefusesASecondCaller) {
  const auto store = openStore();
  const auto other = openStore();
  store->withLock([&](const LockHeld&) {
    EXPECT_EQ(failureOf([&] { store->withLock([](const LockHeld&) {}); }), kLocked);
    EXPECT_EQ(failureOf([&] { other->withLock([](const LockHeld&) {}); }), kLocked);
  });
  EXPECT_NO_THROW(other->withLock([](const LockHeld&) {}));
}

TEST_F(StateStoreTest, TheLockFileIsNeverFollowedThroughALink) {
  const auto store = openStore();
  fs::create_directories(world_.stateDirectory());
  fs::create_symlink(world_.root() / "elsewhere", store->lockPath());
  EXPECT_EQ(failureOf([&] { store->withLock([](const LockHeld&) {}); }),
            "Open transfer lock failed for " + store->lockPath().string() +
                ": Too many levels of symbolic links. The NAS copy and any remaining local files "
                "are retained.");
  EXPECT_FALSE(fs::exists(world_.root() / "elsewhere"));
}

// ---- Activity counter -------------------------------------------------------------------------

TEST(ActivityTest, NestedActivitiesReachTheCallbackOnlyAtTheOutermostPair) {
  std::vector<bool> told;
  const std::function<void(bool)> callback = [&](bool active) { told.push_back(active); };
  Activity activity(callback);
  activity.begin();
  { const ActivityScope inner(activity); }
  EXPECT_EQ(told, std::vector<bool>{true});
  activity.end();
  EXPECT_EQ(told, (std::vector<bool>{true, false}));

  activity.begin();
  activity.end();
  EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace larkferry
