// SPDX-License-Identifier: GPL-3.0-or-later
// The transfer pass and the status read on a declared share, with the pass
// clock in the test's hand: the timing rules, what waits and why, what the
// arrivals file holds, and that a pass with nothing new leaves the disk alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "support/child_process.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Runs transfer passes and status reads over a declared share and checks what moved, what waited
// and what reached the state files. A test built on a Scene puts files into Downloads with chosen
// modification times, then calls pass with a moment of its own clock; the engine's observations
// and the arrivals file carry an item's first sighting from one pass to the next, so the order of
// passes matters. File times have to be set after the last write to an entry. The closing test
// instead runs the command-line program in separate processes under strace and reads its system
// calls.
constexpr const char* kUnavailableLine =
    "NAS unavailable. Local downloads are retained and will be retried.";

// The whole second of a moment in Unix seconds, as a file's time.
timespec wholeSecond(double unixSeconds) {
  return {static_cast<time_t>(std::floor(unixSeconds)), 0};
}

// A declared share and an engine whose clock the test sets: `at(s)` is the
// pass time s seconds after a base moment ("10:00"), which is close to the
// real time so that the files' own times can be put around it.
class Scene {
 public:
  Scene() : base_(std::floor(Instant::now().unixSeconds())) {
    engine_ = share_.engine(&lines_, {}, EngineCallbacks{.clock = [this] {
      return Instant::fromUnixSeconds(base_ + at_);
    }});
  }

  DeclaredShare& share() { return share_; }
  DownloadsTransferEngine& engine() { return *engine_; }
  // The user's wait of the automatic passes; an hour unless set.
  void setWait(double seconds) { wait_ = seconds; }
  const std::vector<std::string>& lines() const { return lines_; }
  fs::path downloads() const { return share_.downloads(); }

  // The pass at `seconds` after the base; its log lines replace lines().
  TransferSummary pass(double seconds, bool automatic) {
    at_ = seconds;
    lines_.clear();
    return engine_->run(automatic ? PassKind::automatic : PassKind::now, wait_);
  }

  // Unix time `seconds` after the base.
  double time(double seconds) const { return base_ + seconds; }

  // Writes a file of Downloads (folders on the way made) last modified
  // `modified` seconds after the base.
  fs::path put(const std::string& relative, const std::string& contents, double modified = -7200) {
    const fs::path path = downloads() / relative;
    fs::create_directories(path.parent_path());
    writeFile(path, contents);
    setTreeTimes(path, wholeSecond(time(modified)));
    return path;
  }

  ArrivalMap arrivalsOnDisk() const {
    return decode<ArrivalMap>(readFile(engine_->store().arrivalsPath()));
  }

 private:
  DeclaredShare share_;
  std::vector<std::string> lines_;
  std::unique_ptr<DownloadsTransferEngine> engine_;
  double base_;
  double wait_ = DownloadsTransferEngine::kDefaultWait;
  double at_ = 0;
};

// ---- Timing rules ------------------------------------------------------------

struct Step {
  double at;  // seconds after 10:00
  bool automatic;
  // Whether this pass must move the item. Only the last step of a case may say so, since the test
  // stops at the first move.
  bool moves;
  // Before the pass, the file gets one more byte and this modification time.
  std::optional<double> rewrite = std::nullopt;
};

struct TimingCase {
  std::string name;
  double wait;      // the user's wait
  bool folder;      // the item is a folder holding the file, else the file itself
  double modified;  // the file's modification time, seconds after 10:00
  std::vector<Step> steps;
};

// GoogleTest finds this through the argument's namespace and prints the name in its messages;
// without it a case would be shown as raw bytes.
void PrintTo(const TimingCase& value, std::ostream* out) {
  *out << value.name;
}

constexpr bool kAutomatic = true;
constexpr bool kManual = false;

class TimingTest : public testing::TestWithParam<TimingCase> {};

TEST_P(TimingTest, ItemMovesOnExactlyTheFirstPassThatMayMoveIt) {
  const TimingCase& timing = GetParam();
  Scene scene;
  scene.setWait(timing.wait);
  const std::string name = timing.folder ? "album" : "report.pdf";
  const std::string file = timing.folder ? "album/track.mp3" : "report.pdf";
  std::string contents = "first version";
  scene.put(file, contents, timing.modified);
  // The folder itself stays two hours old: only its file changes.
  const timespec folderTime = wholeSecond(scene.time(-7200));
  if (timing.folder) {
    setTimes(scene.downloads() / "album", folderTime, folderTime);
  }

  for (const Step& step : timing.steps) {
    SCOPED_TRACE(testing::Message()
                 << (step.automatic ? "automatic" : "manual") << " pass at " << step.at << " s");
    if (step.rewrite) {
      contents += "+";
      scene.put(file, contents, *step.rewrite);
      if (timing.folder) {
        setTimes(scene.downloads() / "album", wholeSecond(scene.time(-7200)),
                 wholeSecond(scene.time(-7200)));
      }
    }
    const TransferSummary summary = scene.pass(step.at, step.automatic);
    if (step.moves) {
      EXPECT_EQ(summary, (TransferSummary{1, 0, 0, static_cast<std::int64_t>(contents.size())}));
      EXPECT_FALSE(present(scene.downloads() / name));
      EXPECT_EQ(readFile(scene.share().nasFolder() / file), contents);
      EXPECT_FALSE(scene.engine().store().arrivals().contains(name));
      EXPECT_FALSE(scene.arrivalsOnDisk().contains(name));
      return;
    }
    EXPECT_EQ(summary, (TransferSummary{0, 1, 0, 0}));
    EXPECT_TRUE(present(scene.downloads() / name));
    EXPECT_TRUE(scene.arrivalsOnDisk().contains(name));
  }
  ADD_FAILURE() << "the last step of a case must move the item";
}

// A manual pass needs the item quiet for 30 seconds: modified at -10, it is 29 seconds old at 19
// and moves at 20. An automatic pass also needs the item unchanged for the delay since it was
// first seen, and never less than 30 seconds, as the case with delay 0 shows. Both conditions must
// hold: in the last case the delay is over at 3600, but the entry modified at 3590 is quiet only
// at 3620. The case names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Pass, TimingTest,
    testing::Values(TimingCase{"AutomaticWaitCountsFromTheFirstPassThatSawTheItem",
                               3600,
                               false,
                               -7200,
                               {{0, kAutomatic, false},
                                {1800, kAutomatic, false},
                                {3599, kAutomatic, false},
                                {3600, kAutomatic, true}}},
                    TimingCase{"AChangeFirstSeenAtHalfPastRestartsTheWait",
                               3600,
                               false,
                               -7200,
                               {{0, kAutomatic, false},
                                {1800, kAutomatic, false, -7200},
                                {3600, kAutomatic, false},
                                {5399, kAutomatic, false},
                                {5400, kAutomatic, true}}},
                    TimingCase{"ManualPassMovesAnItemFirstSeenASecondAgo",
                               3600,
                               false,
                               -7200,
                               {{0, kAutomatic, false}, {1, kManual, true}}},
                    TimingCase{"ManualPassMovesAQuietItemOnItsFirstSighting",
                               3600,
                               false,
                               -7200,
                               {{0, kManual, true}}},
                    TimingCase{"ManualPassLeavesAFileModifiedTenSecondsAgo",
                               3600,
                               false,
                               -10,
                               {{0, kManual, false}, {19, kManual, false}, {20, kManual, true}}},
                    TimingCase{"ManualPassLeavesAFolderWithAnEntryModifiedTenSecondsAgo",
                               3600,
                               true,
                               -10,
                               {{0, kManual, false}, {19, kManual, false}, {20, kManual, true}}},
                    TimingCase{
                        "ADelayBelowTheQuietPeriodStillWaitsThirtySeconds",
                        0,
                        false,
                        -7200,
                        {{0, kAutomatic, false}, {29, kAutomatic, false}, {30, kAutomatic, true}}},
                    TimingCase{"AutomaticPassAlsoNeedsEveryEntryQuiet",
                               3600,
                               true,
                               3590,
                               {{0, kAutomatic, false},
                                {3600, kAutomatic, false},
                                {3619, kAutomatic, false},
                                {3620, kAutomatic, true}}}),
    [](const testing::TestParamInfo<TimingCase>& param) { return param.param.name; });

// ---- What waits ----------------------------------------------------------------

// The items of a pass are tested for use by one scan when it begins: each
// item a process holds, in whichever way and however deep, waits with its
// sentence and leaves nothing on the NAS; the others move.
TEST(PassTest, EveryItemAProcessHoldsWaitsAndTheOthersMove) {
  Scene scene;
  scene.put("open.txt", "open");
  scene.put("album/sub/photo.jpg", "photo");
  scene.put("maps/deep/tiles.bin", "tiles");
  scene.put("free.txt", "free");
  scene.put("free folder/inner/file.txt", "file");
  for (const char* folder : {"album", "maps", "free folder"}) {
    setTreeTimes(scene.downloads() / folder, wholeSecond(scene.time(-7200)));
  }
  std::optional<ChildProcess> holders[3];
  holders[0].emplace(ChildSetup{.openFile = scene.downloads() / "open.txt"});
  holders[1].emplace(ChildSetup{.workingFolder = scene.downloads() / "album" / "sub"});
  holders[2].emplace(ChildSetup{.mappedFile = scene.downloads() / "maps" / "deep" / "tiles.bin"});

  EXPECT_EQ(scene.pass(0, kManual), (TransferSummary{2, 0, 3, 8}));
  for (const char* name : {"album", "maps", "open.txt"}) {
    EXPECT_NE(std::find(scene.lines().begin(), scene.lines().end(),
                        std::string("Waiting: ") + name + " is in use; waiting."),
              scene.lines().end())
        << name;
    EXPECT_TRUE(present(scene.downloads() / name)) << name;
    EXPECT_FALSE(present(scene.share().nasFolder() / name)) << name;
  }
  EXPECT_FALSE(present(scene.downloads() / "free.txt"));
  EXPECT_FALSE(present(scene.downloads() / "free folder"));
  EXPECT_EQ(scene.engine().store().journal().receipts.size(), 2u);

  for (auto& holder : holders) {
    holder.reset();
  }
  EXPECT_EQ(scene.pass(1, kManual), (TransferSummary{3, 0, 0, 14}));
  EXPECT_EQ(readFile(scene.share().nasFolder() / "maps" / "deep" / "tiles.bin"), "tiles");
}

TEST(PassTest, UnfinishedDownloadWaitsOnEveryPassAndIsNeverObserved) {
  Scene scene;
  scene.put("report.pdf.crdownload", "half a report");
  for (const auto& [at, automatic] :
       {std::pair{0.0, kAutomatic}, std::pair{7200.0, kAutomatic}, std::pair{7201.0, kManual}}) {
    EXPECT_EQ(scene.pass(at, automatic), (TransferSummary{0, 1, 0, 0})) << at;
    EXPECT_FALSE(scene.engine().store().arrivals().contains("report.pdf.crdownload"));
    EXPECT_TRUE(scene.arrivalsOnDisk().empty());
  }
  EXPECT_TRUE(present(scene.downloads() / "report.pdf.crdownload"));
  EXPECT_TRUE(fs::is_empty(scene.share().nasFolder()));
}

TEST(PassTest, FolderHoldingAnUnfinishedDownloadWaitsHeldUntilItFinishes) {
  Scene scene;
  scene.put("album/a.mp3", "a");
  setTreeTimes(scene.downloads() / "album", wholeSecond(scene.time(-7200)));

  // Recorded as held, never with a fingerprint, while the unfinished file is
  // inside…
  scene.put("later/b.mp3.part", "b");
  EXPECT_EQ(scene.pass(0, kAutomatic), (TransferSummary{0, 2, 0, 0}));
  EXPECT_EQ(scene.arrivalsOnDisk().at("later"),
            (ArrivalObservation{"", Instant::fromUnixSeconds(scene.time(0))}));
  const ArrivalObservation first = scene.arrivalsOnDisk().at("album");
  EXPECT_EQ(first.since, Instant::fromUnixSeconds(scene.time(0)));
  EXPECT_NE(first.fingerprint, "");

  // …and an observation made before it arrived gives way to the hold, which
  // keeps its first moment from pass to pass.
  scene.put("album/b.mp3.part", "b");
  setTreeTimes(scene.downloads() / "album", wholeSecond(scene.time(-7000)));
  const ArrivalObservation held{"", Instant::fromUnixSeconds(scene.time(100))};
  EXPECT_EQ(scene.pass(100, kAutomatic), (TransferSummary{0, 2, 0, 0}));
  EXPECT_EQ(scene.arrivalsOnDisk().at("album"), held);
  EXPECT_EQ(scene.pass(3700, kAutomatic), (TransferSummary{0, 2, 0, 0}));
  EXPECT_EQ(scene.pass(3701, kManual), (TransferSummary{0, 2, 0, 0}));
  EXPECT_EQ(scene.arrivalsOnDisk().at("album"), held);
  EXPECT_TRUE(present(scene.downloads() / "album" / "b.mp3.part"));

  // Once the download finishes, the folder's quiet period and wait start
  // from then, however old its files.
  fs::rename(scene.downloads() / "album" / "b.mp3.part", scene.downloads() / "album" / "b.mp3");
  setTreeTimes(scene.downloads() / "album", wholeSecond(scene.time(-7200)));
  EXPECT_EQ(scene.pass(3800, kManual), (TransferSummary{0, 2, 0, 0}));
  const ArrivalObservation released = scene.arrivalsOnDisk().at("album");
  EXPECT_EQ(released.since, Instant::fromUnixSeconds(scene.time(3800)));
  EXPECT_TRUE(released.released);
  EXPECT_EQ(scene.pass(3831, kAutomatic), (TransferSummary{0, 2, 0, 0}));
  EXPECT_EQ(scene.pass(7400, kAutomatic), (TransferSummary{1, 1, 0, 2}));
  EXPECT_EQ(readFile(scene.share().nasFolder() / "album" / "b.mp3"), "b");
}

TEST(PassTest, TopLevelSymbolicLinkWaitsAndIsReportedOnEveryPass) {
  Scene scene;
  fs::create_symlink("elsewhere/target.txt", scene.downloads() / "shortcut");
  setTreeTimes(scene.downloads() / "shortcut", wholeSecond(scene.time(-7200)));
  scene.setWait(0);

  for (const auto& [at, automatic] :
       {std::pair{0.0, kAutomatic}, std::pair{7200.0, kAutomatic}, std::pair{7201.0, kManual}}) {
    EXPECT_EQ(scene.pass(at, automatic), (TransferSummary{0, 1, 0, 0})) << at;
    EXPECT_EQ(std::count(scene.lines().begin(), scene.lines().end(),
                         "Leaving symbolic link shortcut local."),
              1)
        << at;
    EXPECT_TRUE(fs::is_symlink(scene.downloads() / "shortcut"));
  }
  EXPECT_TRUE(fs::is_empty(scene.share().nasFolder()));
}

TEST(PassTest, ItemNamedByAnUnfinishedReceiptWaitsHoweverQuiet) {
  Scene scene;
  const fs::path report = scene.put("report.pdf", "report");
  scene.put("other.pdf", "other");
  // A transfer to a share that is gone now: recovery cannot take it up, so it
  // stays active through the pass.
  TransferReceipt receipt{makeUUID(),
                          "report.pdf",
                          NASDestination{"/nonexistent-share/Transfers", "/nonexistent-share",
                                         "//elsewhere/share", "smbfs"},
                          "report.pdf",
                          scene.engine().scanner().snapshot(report),
                          scene.engine().reader().manifest(report),
                          Phase::verified};
  scene.engine().store().withLock([&](const LockHeld& lock) {
    scene.engine().store().write(TransferJournal{1, {receipt}},
                                 scene.engine().store().journalPath(), lock);
  });

  EXPECT_EQ(scene.pass(0, kManual), (TransferSummary{1, 1, 1, 5}));
  EXPECT_TRUE(present(report));
  EXPECT_FALSE(present(scene.share().nasFolder() / "report.pdf"));
  EXPECT_EQ(readFile(scene.share().nasFolder() / "other.pdf"), "other");
  ASSERT_FALSE(scene.lines().empty());
  EXPECT_TRUE(scene.lines().front().starts_with("Waiting: The NAS folder is unavailable."))
      << scene.lines().front();
  EXPECT_EQ(scene.pass(7200, kManual), (TransferSummary{0, 1, 1, 0}));
  EXPECT_TRUE(present(report));
}

TEST(PassTest, UnmountedShareLeavesEveryCandidateWaitingButRecordsArrivals) {
  Scene scene;
  scene.put("a.txt", "a");
  scene.put("photos/b.jpg", "bb");
  scene.put("c.iso.part", "c");
  setTreeTimes(scene.downloads() / "photos", wholeSecond(scene.time(-7200)));
  scene.share().unmount();

  EXPECT_EQ(scene.pass(0, kManual), (TransferSummary{0, 3, 0, 0}));
  EXPECT_EQ(scene.lines(), std::vector<std::string>{kUnavailableLine});
  const ArrivalMap arrivals = scene.arrivalsOnDisk();
  EXPECT_TRUE(arrivals.contains("a.txt"));
  EXPECT_TRUE(arrivals.contains("photos"));
  EXPECT_FALSE(arrivals.contains("c.iso.part"));
  EXPECT_TRUE(fs::is_empty(scene.share().nasFolder()));

  scene.share().mount();
  EXPECT_EQ(scene.pass(10, kManual), (TransferSummary{2, 1, 0, 3}));
  EXPECT_EQ(readFile(scene.share().nasFolder() / "photos" / "b.jpg"), "bb");
}

TEST(PassTest, RemovedItemLosesItsObservationAndWaitsAfreshWhenBack) {
  Scene scene;
  const fs::path item = scene.put("report.pdf", "report");
  EXPECT_EQ(scene.pass(0, kAutomatic), (TransferSummary{0, 1, 0, 0}));
  const fs::path aside = scene.share().home() / "report.pdf";
  fs::rename(item, aside);
  EXPECT_EQ(scene.pass(100, kAutomatic), (TransferSummary{0, 0, 0, 0}));
  EXPECT_TRUE(scene.engine().store().arrivals().empty());
  EXPECT_TRUE(scene.arrivalsOnDisk().empty());

  fs::rename(aside, item);
  EXPECT_EQ(scene.pass(200, kAutomatic), (TransferSummary{0, 1, 0, 0}));
  EXPECT_EQ(scene.arrivalsOnDisk().at("report.pdf").since,
            Instant::fromUnixSeconds(scene.time(200)));
  EXPECT_EQ(scene.pass(3700, kAutomatic), (TransferSummary{0, 1, 0, 0}));
  EXPECT_EQ(scene.pass(3800, kAutomatic), (TransferSummary{1, 0, 0, 6}));
}

TEST(PassTest, NamesThatAreNotUTF8WaitAndNeverFailThePass) {
  Scene scene;
  scene.put("good.txt", "good");
  const fs::path badFile = scene.put("bad\xff name.txt", "bad");
  const fs::path badInside = scene.put("photos/caf\xe9.jpg", "latin-1");
  scene.put("photos/fine.jpg", "fine");
  setTreeTimes(scene.downloads() / "photos", wholeSecond(scene.time(-7200)));
  const fs::path badLink = scene.downloads() / "link\xfe";
  fs::create_symlink("good.txt", badLink);

  EXPECT_EQ(scene.pass(0, kAutomatic), (TransferSummary{0, 4, 0, 0}));
  EXPECT_EQ(scene.pass(7200, kAutomatic), (TransferSummary{1, 3, 0, 4}));
  EXPECT_EQ(scene.pass(7201, kManual), (TransferSummary{0, 3, 0, 0}));
  EXPECT_EQ(scene.lines(), std::vector<std::string>{"Leaving symbolic link link\uFFFD local."});

  // Only the good name was ever observed, and it has moved; the arrivals file
  // is still text.
  EXPECT_TRUE(scene.arrivalsOnDisk().empty());
  EXPECT_TRUE(present(badFile));
  EXPECT_TRUE(present(badInside));
  EXPECT_TRUE(present(badLink));
  EXPECT_FALSE(present(scene.share().nasFolder() / "photos"));
  EXPECT_EQ(scene.engine().status().localItems, 3);
}

// ---- The state files -------------------------------------------------------

TEST(PassTest, FirstPassStoresADestinationMigratedFromTheOldStateFile) {
  DeclaredShare share;
  fs::create_directories(share.stateDirectory());
  std::ofstream(share.stateDirectory() / "state.json")
      << R"({"folders": {"Downloads": {"target": ")" << share.nasFolder().string() << R"("}}})";
  DownloadsTransferEngine engine(share.home(), share.stateDirectory(), {}, share.mounts());
  ASSERT_EQ(engine.store().destination(), share.destination());
  EXPECT_FALSE(present(engine.store().configurationPath()));

  EXPECT_EQ(engine.run(PassKind::now), (TransferSummary{}));
  EXPECT_EQ(decode<NASDestination>(readFile(engine.store().configurationPath())),
            share.destination());
  EXPECT_EQ(fs::status(engine.store().configurationPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PassTest, PassWithoutADestinationFails) {
  DeclaredShare share;
  DownloadsTransferEngine engine(share.home(), share.stateDirectory(), {}, share.mounts());
  try {
    engine.run(PassKind::now);
    FAIL() << "a pass ran without a NAS folder";
  } catch (const TransferFailure& failure) {
    // Only a TransferFailure is caught, so another kind of exception ends the test as a failure.
    EXPECT_EQ(failure.message(),
              "Choose your NAS downloads folder in Settings. Local downloads remain on this "
              "computer until then.");
  }
}

// Tells whether a file was written again: replacing it by a rename brings another inode, and
// writing in place brings a new modification time.
struct FileState {
  ino_t inode;
  timespec modified;
};

FileState fileState(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  return {info.st_ino, info.st_mtim};
}

bool sameFile(const FileState& a, const FileState& b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

TEST(PassTest, IdlePassLeavesTheArrivalsFileAlone) {
  Scene scene;
  scene.put("report.pdf", "report");
  scene.put("notes.txt", "notes");
  EXPECT_EQ(scene.pass(0, kAutomatic).waiting, 2);
  const FileState written = fileState(scene.engine().store().arrivalsPath());

  EXPECT_EQ(scene.pass(10, kAutomatic).waiting, 2);
  EXPECT_EQ(scene.pass(20, kAutomatic).waiting, 2);
  EXPECT_TRUE(sameFile(fileState(scene.engine().store().arrivalsPath()), written));

  // A change is written, and so is a missing file.
  scene.put("notes.txt", "longer notes");
  EXPECT_EQ(scene.pass(30, kAutomatic).waiting, 2);
  const FileState changed = fileState(scene.engine().store().arrivalsPath());
  EXPECT_FALSE(sameFile(changed, written));
  fs::remove(scene.engine().store().arrivalsPath());
  EXPECT_EQ(scene.pass(40, kAutomatic).waiting, 2);
  EXPECT_EQ(scene.arrivalsOnDisk().size(), 2u);
}

// ---- status() ------------------------------------------------------------------

TEST(StatusTest, WithoutADestinationCountsVisibleItemsAndPendingTransfers) {
  DeclaredShare share;
  writeFile(share.downloads() / "a.txt", "a");
  fs::create_directory(share.downloads() / "photos");
  writeFile(share.downloads() / ".DS_Store", "");
  fs::create_directory(share.downloads() / ".nas-download-pending-0B1C2D3E");
  DownloadsTransferEngine engine(share.home(), share.stateDirectory(), {}, share.mounts());
  TransferReceipt receipt{makeUUID(),
                          "a.txt",
                          share.destination(),
                          "a.txt",
                          engine.scanner().snapshot(share.downloads() / "a.txt"),
                          engine.reader().manifest(share.downloads() / "a.txt"),
                          Phase::copying};
  TransferReceipt done = receipt;
  done.id = makeUUID();
  done.phase = Phase::complete;
  engine.store().withLock([&](const LockHeld& lock) {
    engine.store().write(TransferJournal{1, {receipt, done}}, engine.store().journalPath(), lock);
  });

  const TransferStatus status = engine.status();
  EXPECT_EQ(status,
            (TransferStatus{false, "Choose a NAS folder", 2, 1, std::nullopt, share.downloads()}));
}

TEST(StatusTest, HiddenEntriesAreNeverCounted) {
  Scene scene;
  writeFile(scene.downloads() / ".DS_Store", "");
  fs::create_directory(scene.downloads() / ".nas-download-pending-0B1C2D3E");
  EXPECT_EQ(scene.engine().status(),
            (TransferStatus{true, "NAS connected", 0, 0, scene.share().destination(),
                            scene.downloads()}));
}

// A way to make the share unusable, and the status message it must lead to.
struct ShareChange {
  std::string name;
  std::function<void(DeclaredShare&)> change;
  std::string message;
};

TEST(StatusTest, ReportsWhyTheShareIsNotUsableWithoutFailing) {
  const std::vector<ShareChange> cases = {
      {"share folder gone",
       [](DeclaredShare& share) {
         share.unmount();
         fs::rename(share.mountPoint(), share.mountPoint().string() + "-elsewhere");
       },
       "The NAS folder is unavailable. Local downloads will stay on this computer."},
      {"mount gone, a local folder in its place", [](DeclaredShare& share) { share.unmount(); },
       "Choose a folder on a mounted network share, rather than a local disk."},
      {"another share mounted there", [](DeclaredShare& share) { share.mount("//other/share"); },
       "The expected NAS share is not mounted at this destination. Local downloads will stay on "
       "this computer."},
  };
  for (const auto& [name, change, message] : cases) {
    SCOPED_TRACE(name);
    Scene scene;
    scene.put("a.txt", "a");
    change(scene.share());
    EXPECT_EQ(
        scene.engine().status(),
        (TransferStatus{false, message, 1, 0, scene.share().destination(), scene.downloads()}));
    EXPECT_EQ(scene.pass(0, kManual), (TransferSummary{0, 1, 0, 0}));
    EXPECT_EQ(scene.lines(), std::vector<std::string>{kUnavailableLine});
  }
}

// ---- An idle pass and the disk, seen from outside ----------------------------

// The system calls of one `larkferryctl run` that touch files, from strace.
struct Trace {
  int status = -1;
  std::string err;
  std::vector<std::string> lines;
};

bool straceAvailable() {
  return ::access("/usr/bin/strace", X_OK) == 0;
}

std::string asanOptions() {
  const char* options = std::getenv("ASAN_OPTIONS");
  // Building a string from a null pointer is undefined, so an unset variable becomes an empty one.
  return options != nullptr ? options : "";
}

// Runs one pass in a process of its own, so what a second run knows of the first comes from the
// files on disk. With -f, child processes and threads are followed; with -y, a descriptor is
// printed with its path, so that calls such as fsync and write can be matched to a file.
Trace traceRun(const DeclaredShare& share, const fs::path& traceFile) {
  const ProgramResult result =
      runProgram("/usr/bin/strace",
                 {"-f", "-qq", "-y", "-o", traceFile.string(), "-e",
                  "trace=fsync,fdatasync,sync_file_range,syncfs,sync,write,pwrite64,writev,"
                  "openat,open,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,"
                  "chmod,fchmod,fchmodat,truncate,ftruncate",
                  LARKFERRY_CTL, "--home", share.home().string(), "--state-dir",
                  share.stateDirectory().string(), "--mount-table", share.mountinfo().string(),
                  "run", "--wait", "60"},
                 // The leak checker of a sanitized build cannot run under ptrace.
                 ProgramOptions{{{"ASAN_OPTIONS", asanOptions() + ":detect_leaks=0"}}});
  Trace trace{result.status, result.err, {}};
  std::ifstream in(traceFile);
  for (std::string line; std::getline(in, line);) {
    trace.lines.push_back(line);
  }
  return trace;
}

// The calls of `trace` that flush anything, or change anything in `folder`.
std::vector<std::string> changesTo(const Trace& trace, const fs::path& folder) {
  // A flush counts wherever it happens, since it reaches the disk whatever the folder; the
  // patterns below count only on lines that name the folder.
  static const std::regex flush(R"(\b(fsync|fdatasync|sync_file_range|syncfs|sync)\()");
  static const std::regex change(
      R"(\b(write|pwrite64|writev|rename|renameat|renameat2|unlink|unlinkat|chmod|fchmod|)"
      R"(fchmodat|truncate|ftruncate|creat)\()");
  static const std::regex create(R"(\b(openat|open)\(.*O_CREAT)");
  // Only a mkdir that returned 0 made something; one that fails because the folder is already
  // there changes nothing.
  static const std::regex made(R"(\b(mkdir|mkdirat)\(.*= 0$)");
  std::vector<std::string> found;
  for (const auto& line : trace.lines) {
    const bool inFolder = line.find(folder.string()) != std::string::npos;
    // Opening the lock file with O_CREAT is allowed. The closing quote keeps longer names that
    // begin with lock from being excused, and a write to the lock file is still reported.
    const bool lockFile = line.find((folder / "lock").string() + "\"") != std::string::npos;
    if (std::regex_search(line, flush) ||
        (inFolder && (std::regex_search(line, change) || std::regex_search(line, made) ||
                      (std::regex_search(line, create) && !lockFile)))) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(IdlePassTest, IssuesNoFlushAndChangesNothingInTheStateFolder) {
  if (!straceAvailable()) {
    GTEST_SKIP() << "strace is not installed";
  }
  DeclaredShare share;
  writeFile(share.downloads() / "report.pdf", "report");
  fs::create_directory(share.downloads() / "photos");
  writeFile(share.downloads() / "photos" / "a.jpg", "a");
  makeQuiet(share.downloads() / "report.pdf");
  makeQuiet(share.downloads() / "photos");
  share.engine();  // chooses the NAS folder
  TempDir traces;

  // The first pass records two arrivals: the trace must show that.
  const Trace first = traceRun(share, traces.path() / "first");
  ASSERT_EQ(first.status, 0) << first.err;
  const auto firstChanges = changesTo(first, share.stateDirectory());
  // Tells whether one line names both the call and the file. The space before the call name
  // matches the one strace puts after the process number.
  const auto seen = [&](const std::string& call, const std::string& file) {
    return std::any_of(firstChanges.begin(), firstChanges.end(), [&](const std::string& line) {
      return line.find(call) != std::string::npos && line.find(file) != std::string::npos;
    });
  };
  // These two checks show that strace and the patterns do catch flushes and renames; without them
  // an empty result for the idle run would prove nothing.
  EXPECT_TRUE(seen(" fsync(", "downloads-arrivals.json")) << "strace saw no flush of the arrivals";
  EXPECT_TRUE(seen(" rename(", "downloads-arrivals.json")) << "strace saw no arrivals written";

  const Trace idle = traceRun(share, traces.path() / "idle");
  ASSERT_EQ(idle.status, 0) << idle.err;
  // The lines are joined into one text, so a failure prints the offending calls and not just their
  // number.
  std::ostringstream shown;
  for (const auto& line : changesTo(idle, share.stateDirectory())) {
    shown << line << "\n";
  }
  EXPECT_EQ(shown.str(), "");
}

}  // namespace
}  // namespace larkferry::test
