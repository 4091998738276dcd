// SPDX-License-Identifier: GPL-3.0-or-later
// Durability proven on the system calls of real moves (engine/DURABILITY.md):
// larkferryctl's calls recorded by strace on the declared share and on the
// loopback SMB (GVFS) and sshfs shares are checked against the promised
// order of flushes, a power cut is simulated at every flush, and a flush
// that fails is never taken for a safe copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <regex>

#include "records/json_codec.h"
#include "support/disk_model.h"
#include "support/durability_protocol.h"
#include "support/fault_loop.h"
#include "support/files.h"
#include "support/journal_fixture.h"
#include "support/power_cut.h"
#include "support/shares.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

#define LARKFERRY_REQUIRE_TRACING()                                 \
  if (const std::string why = tracingUnavailable(); !why.empty()) { \
    GTEST_SKIP() << why;                                            \
  }

// The journal before a run as the engine reads it (the journal file and the
// steps in its log), as one journal's text; nullopt when there is none.
std::optional<std::string> journalAsRead(const fs::path& stateDirectory) {
  std::error_code error;
  if (!fs::is_regular_file(stateDirectory / "downloads-transfers.json", error) &&
      !fs::is_regular_file(stateDirectory / "downloads-transfers.log", error)) {
    return std::nullopt;
  }
  return encode(journalOnDisk(stateDirectory));
}

std::string withoutIds(const std::string& path) {
  static const std::regex id("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_replace(path, id, "<id>");
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

// Checks one traced run against the protocol; `moves` says whether the run
// is expected to take an item all the way to "complete".
void expectProtocol(const fs::path& log, const ProtocolLayout& layout,
                    const std::optional<std::string>& journalBefore, bool verifies) {
  ProtocolCounts counts;
  const auto violations = protocolViolations(readTrace(log), layout, journalBefore, &counts);
  EXPECT_TRUE(violations.empty()) << "the trace " << log << " breaks the protocol:\n"
                                  << joined(violations);
  // A trace that checked nothing proves nothing.
  EXPECT_GT(counts.journalWrites, 0);
  EXPECT_FALSE(counts.phaseOrder.empty());
  EXPECT_EQ(counts.phaseOrder.empty() ? "" : counts.phaseOrder.back(), "complete");
  EXPECT_GT(counts.localChanges, 0);
  if (verifies) {
    EXPECT_GT(counts.verificationReads, 0);
  }
}

// ---- The declared share ----------------------------------------------------

// What a run of a world needs beside the world: the EINVAL rename of a share
// that publishes by copy (the first renameat2 of the main thread is the
// publication).
std::vector<Fault> shareFaults(const WorldPlan& plan) {
  if (!plan.renameRefused) {
    return {};
  }
  return {Fault{"renameat2", "error=EINVAL", 1}};
}

struct Move {
  const char* name;
  WorldPlan plan;
  // Where a first run is stopped by SIGKILL, so that the traced pass
  // recovers (none without a system call named).
  Fault interrupt;
  const char* recoveredPhase;
  // Run by default in the loops that repeat a run per flush; the others
  // repeat these flush for flush and run in a full run only.
  bool always;
};

// The n-th renameat2 of the main thread, where a first run is stopped.
Fault atRename(int occurrence) {
  return Fault{"renameat2", "signal=KILL", occurrence};
}

const Move kMoves[] = {
    {"FileByRename", {ItemShape::kFile, false, false}, {}, "", true},
    {"TreeByRename", {ItemShape::kTree, false, false}, {}, "", false},
    {"FileByCopy", {ItemShape::kFile, false, true}, {}, "", false},
    {"TreeByCopy", {ItemShape::kTree, false, true}, {}, "", true},
    {"RecoveringVerified", {ItemShape::kFile, false, false}, atRename(1), "verified", true},
    {"RecoveringHolding", {ItemShape::kTree, false, false}, atRename(2), "holding", false},
    {"RecoveringVerifiedByCopy", {ItemShape::kTree, false, true}, atRename(1), "verified", false},
    // Killed with the file's data staged and its times not yet set: the
    // traced pass continues the copy in the same staging entry.
    {"ContinuingACopy",
     {ItemShape::kFile, false, false},
     Fault{"utimensat", "signal=KILL", 1},
     "copying",
     true},
};

void PrintTo(const Move& move, std::ostream* out) {
  *out << move.name;
}

FaultPoints::WorldMaker worldFor(const Move& move, const fs::path& scratch) {
  return [move, scratch] {
    auto world = std::make_unique<TransferWorld>(move.plan);
    if (!move.interrupt.syscall.empty()) {
      // On a share that publishes by copy the stop comes before the refused
      // rename is made, so it needs no EINVAL.
      runTraced(world->tracedPass(scratch / "interrupt.log", {move.interrupt}));
      const auto receipts = world->receipts();
      if (receipts.size() != 1 || toText(receipts.front().phase) != move.recoveredPhase) {
        throw std::runtime_error(std::string("the interrupted run did not leave one receipt in ") +
                                 move.recoveredPhase + "\n" + world->where());
      }
    }
    return world;
  };
}

ProtocolLayout layoutOf(const TransferWorld& world) {
  return {world.share().stateDirectory(), world.share().downloads(), world.share().nasFolder()};
}

class DurabilityOnTheDeclaredShare : public testing::TestWithParam<Move> {};

TEST_P(DurabilityOnTheDeclaredShare, EveryMoveKeepsTheFlushOrder) {
  LARKFERRY_REQUIRE_TRACING();
  const TempDir scratch;
  const auto world = worldFor(GetParam(), scratch.path())();
  const auto journalBefore = journalAsRead(world->share().stateDirectory());
  const fs::path log = scratch.path() / "protocol.log";
  TraceRequest request = world->tracedPass(log, shareFaults(world->plan()));
  request.syscalls = kProtocolCalls;
  request.options = protocolTraceOptions();
  const RunOutcome run = runTraced(request);
  ASSERT_EQ(run.status, 0) << run.describe() << "\n" << run.out << run.err;
  EXPECT_TRUE(world->endedCleanly());
  expectProtocol(log, layoutOf(*world), journalBefore, true);
}

TEST_P(DurabilityOnTheDeclaredShare, APowerCutAtEveryFlushLosesNothing) {
  LARKFERRY_REQUIRE_TRACING();
  if (!GetParam().always && !fullReliabilityRun()) {
    GTEST_SKIP() << "Repeats the other moves' flushes; LARKFERRY_RELIABILITY_FULL=1 runs it.";
  }
  const TempDir scratch;
  const PowerCutCounts counts = cutPowerAtEveryFlush(worldFor(GetParam(), scratch.path()),
                                                     scratch.path(), shareFaults(GetParam().plan));
  EXPECT_GT(counts.flushPoints, 5);
  EXPECT_GT(counts.states, 0);
}

// The verification-read rule on hand-written traces: a NAS file must be
// flushed before its pages are dropped and it is read, unless the run
// flushed it already and has written nothing to it since.
TEST(DurabilityProtocol, AVerificationReadNeedsNoSecondFlushOfAnUnchangedFile) {
  const TempDir temp;
  const ProtocolLayout layout{"/w/state", "/w/home/Downloads", "/w/nas"};
  const std::string file = "/w/nas/.staging/payload";
  const auto line = [&](const std::string& call) { return "100 " + call + "\n"; };
  const std::string created =
      line("openat(AT_FDCWD</>, \"" + file + "\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 3<" +
           file + ">") +
      line("write(3<" + file + ">, \"abc\", 3) = 3");
  const std::string flushed = line("fsync(3<" + file + ">) = 0");
  const std::string closed = line("close(3<" + file + ">) = 0");
  const std::string writtenAgain =
      line("openat(AT_FDCWD</>, \"" + file + "\", O_WRONLY|O_CLOEXEC) = 4<" + file + ">") +
      line("pwrite64(4<" + file + ">, \"x\", 1, 0) = 1") + line("close(4<" + file + ">) = 0");
  const std::string opened = line("openat(AT_FDCWD</>, \"" + file +
                                  "\", O_RDONLY|O_NONBLOCK|O_CLOEXEC) = 5<" + file + ">");
  const std::string droppedAndRead =
      line("fadvise64(5<" + file + ">, 0, 0, POSIX_FADV_DONTNEED) = 0") +
      line("read(5<" + file + ">, \"abc\", 4096) = 3") + line("close(5<" + file + ">) = 0");
  const std::string flushedForTheRead = line("fsync(5<" + file + ">) = 0");

  struct Row {
    std::string what;
    std::string trace;
    bool holds;
  };
  const std::vector<Row> table = {
      {"flushed before the read", created + closed + opened + flushedForTheRead + droppedAndRead,
       true},
      {"flushed after the write, not again", created + flushed + closed + opened + droppedAndRead,
       true},
      {"never flushed", created + closed + opened + droppedAndRead, false},
      {"written again after its flush",
       created + flushed + closed + writtenAgain + opened + droppedAndRead, false},
  };
  for (const auto& [what, trace, holds] : table) {
    SCOPED_TRACE(what);
    const fs::path log = temp.path() / "trace.log";
    writeFile(log, trace);
    ProtocolCounts counts;
    const auto violations = protocolViolations(readTrace(log), layout, std::nullopt, &counts);
    EXPECT_EQ(counts.verificationReads, 1);
    const bool readBroken = std::any_of(violations.begin(), violations.end(), [](const auto& v) {
      return v.find("verification read") != std::string::npos;
    });
    EXPECT_EQ(!readBroken, holds) << joined(violations);
  }
}

// A descriptor number passing from one thread's file to another's. strace
// writes a call where it starts, so a thread's openat can be written before
// the calls the number's old holder still makes, or before the close that
// frees the number.
TEST(DiskModel, ADescriptorNumberIsFollowedAcrossThreadsWhateverTheOrderOfTheirLines) {
  const TempDir temp;
  const std::string nas = "/w/nas/a";
  const std::string local = "/w/home/Downloads/b";
  const auto named = [](const std::string& path) { return "5<" + path + ">"; };
  const auto created = [&](const std::string& tail) {
    return "100 openat(AT_FDCWD, \"" + nas + "\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600" + tail;
  };
  const auto opened = [&](const std::string& tail) {
    return "200 openat(AT_FDCWD, \"" + local + "\", O_RDONLY|O_CLOEXEC" + tail;
  };

  struct Row {
    std::string what;
    std::string trace;
    bool nasDirty;
    bool writingOnTheNas;
  };
  const std::vector<Row> table = {
      {"the next holder's openat starts before the old holder's flush",
       created(") = " + named(nas) + "\n") + "100 write(" + named(nas) + ", \"abc\", 3) = 3\n" +
           opened(" <unfinished ...>\n") + "100 fsync(" + named(nas) + ") = 0\n" + "100 close(" +
           named(nas) + ") = 0\n" + "200 <... openat resumed>) = " + named(local) + "\n",
       false, false},
      {"the same, with no paths in the log",
       created(") = 5\n") + "100 write(5, \"abc\", 3) = 3\n" + opened(" <unfinished ...>\n") +
           "100 fsync(5) = 0\n100 close(5) = 0\n200 <... openat resumed>) = 5\n",
       false, false},
      {"the old holder's close is written after the next holder's openat",
       opened(") = " + named(local) + "\n") + created(" <unfinished ...>\n") + "200 close(" +
           named(local) + ") = 0\n" + "100 <... openat resumed>) = " + named(nas) + "\n" +
           "100 write(" + named(nas) + ", \"abc\", 3) = 3\n",
       true, true},
      {"the same, with no paths in the log",
       opened(") = 5\n") + created(" <unfinished ...>\n") + "200 close(5) = 0\n" +
           "100 <... openat resumed>) = 5\n100 write(5, \"abc\", 3) = 3\n",
       true, true},
  };
  for (const auto& [what, trace, nasDirty, writingOnTheNas] : table) {
    SCOPED_TRACE(what + "\n" + trace);
    const fs::path log = temp.path() / "trace.log";
    writeFile(log, trace);
    DiskModel model({"/w/nas", "/w/home/Downloads"});
    const auto calls = readTrace(log);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      model.apply(i, calls[i]);
    }
    EXPECT_EQ(model.fileDirty(nas), nasDirty);
    EXPECT_EQ(model.writingBelow("/w/nas"), writingOnTheNas);
  }
}

// Where a removed entry began, which decides whether a power cut's state can
// bring it back: an item moved into a holding folder the run created is
// still the item, while what the run created inside its own folders is new.
TEST(DiskModel, AnEntryKeepsItsOriginWhenMovedIntoAFolderTheRunCreated) {
  const TempDir temp;
  const std::string downloads = "/w/home/Downloads";
  const std::string holding = downloads + "/.hold";
  const std::string staging = "/w/nas/.staging";
  const auto line = [](const std::string& call) { return "100 " + call + "\n"; };
  const std::string trace =
      line("mkdir(\"" + holding + "\", 0700) = 0") +
      line("rename(\"" + downloads + "/photos\", \"" + holding + "/payload\") = 0") +
      line("openat(AT_FDCWD, \"" + holding +
           "/new\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 3") +
      line("close(3) = 0") + line("mkdir(\"" + staging + "\", 0700) = 0") +
      line("openat(AT_FDCWD, \"" + staging + "/f\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 4") +
      line("close(4) = 0") + line("rename(\"" + staging + "\", \"/w/nas/photos\") = 0");
  const fs::path log = temp.path() / "trace.log";
  writeFile(log, trace);
  DiskModel model({"/w/nas", downloads});
  const auto calls = readTrace(log);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    model.apply(i, calls[i]);
  }

  struct Row {
    std::string path;
    std::optional<fs::path> origin;
  };
  const std::vector<Row> table = {
      {holding + "/payload", fs::path(downloads + "/photos")},
      {holding + "/payload/raw/b.raw", fs::path(downloads + "/photos/raw/b.raw")},
      {holding, std::nullopt},
      {holding + "/new", std::nullopt},
      {"/w/nas/photos", std::nullopt},
      {"/w/nas/photos/f", std::nullopt},
      {downloads + "/other", fs::path(downloads + "/other")},
  };
  for (const auto& [path, origin] : table) {
    EXPECT_EQ(model.originOf(path), origin) << path;
  }
}

// The end of a run killed at a flush, as strace writes it when another
// thread was stopped at a call it had not decoded yet: the flush is the
// run's last call, unfinished, and the undecoded one is no call at all.
TEST(TraceReading, ARunKilledAtAFlushEndsAtThatFlush) {
  const TempDir temp;
  const fs::path log = temp.path() / "trace.log";
  writeFile(log,
            "4     openat(AT_FDCWD</>, \"/nas/c.txt\", O_RDONLY|O_CLOEXEC) = 5</nas/c.txt>\n"
            "9     pread64(7</nas/a.txt>, \"abc\", 4096, 0) = 3\n"
            "4     fsync(5</nas/c.txt> <unfinished ...>\n"
            "9     ???"
            "( <unfinished ...>\n"  // split: "??(" is a trigraph
            "4     <... fsync resumed>)              = ?\n"
            "9     +++ killed by SIGKILL +++\n"
            "4     +++ killed by SIGKILL +++\n");
  const std::vector<TracedCall> calls = readTrace(log);
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls.back().name, "fsync");
  EXPECT_EQ(calls.back().arguments, "5</nas/c.txt>");
  EXPECT_EQ(calls.back().result, "?");
  EXPECT_EQ(calls.back().threadOrdinal, 0);
  EXPECT_EQ(calls[1].threadOrdinal, 1);
}

// The state folder, and each folder above it that a first pass creates, is
// flushed into its parent before the lock file is made in it: a journal
// write is only as durable as the entries that lead to it.
TEST(DurabilityOfTheStateFolder, EachFolderThePassCreatesIsFlushedIntoItsParent) {
  LARKFERRY_REQUIRE_TRACING();
  const TempDir scratch;
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home / "Downloads");
  const fs::path data = scratch.path() / "data";
  fs::create_directory(data);
  const fs::path state = data / "new" / "Larkferry";
  TraceRequest request;
  request.command = {LARKFERRY_CTL, "--home", home.string(), "--state-dir", state.string(), "run"};
  request.syscalls = kProtocolCalls;
  request.options = protocolTraceOptions();
  request.log = scratch.path() / "state.log";
  runTraced(request);  // fails after the lock: no NAS folder is chosen
  ASSERT_TRUE(fs::is_directory(state));

  const auto calls = readTrace(request.log);
  const auto firstIndex = [&](const std::function<bool(const TracedCall&)>& matches) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (matches(calls[i])) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return std::ptrdiff_t{-1};
  };
  const std::ptrdiff_t lock = firstIndex([&](const TracedCall& call) {
    const auto path = resultPath(call);
    return call.name == "openat" && path && fs::path(*path).parent_path() == state;
  });
  ASSERT_GE(lock, 0) << "no file was opened in the state folder";
  for (const fs::path& created : {data / "new", state}) {
    SCOPED_TRACE(created.string());
    const std::ptrdiff_t made = firstIndex([&](const TracedCall& call) {
      const auto args = traceArguments(call);
      return (call.name == "mkdir" || call.name == "mkdirat") && call.result == "0" &&
             std::any_of(args.begin(), args.end(), [&](const TraceArgument& argument) {
               return argument.string && fs::path(*argument.string) == created;
             });
    });
    ASSERT_GE(made, 0) << "no mkdir of the folder";
    bool flushed = false;
    for (std::ptrdiff_t i = made + 1; i < lock && !flushed; ++i) {
      const auto args = traceArguments(calls[i]);
      flushed = calls[i].name == "fsync" && calls[i].result == "0" && !args.empty() &&
                args[0].path && fs::path(*args[0].path) == created.parent_path();
    }
    EXPECT_TRUE(flushed) << "its parent is not flushed between its mkdir and the lock file";
  }
}

// Phases in the order a receipt passes them.
int rank(const std::string& phase) {
  static const char* const kOrder[] = {"copying", "verified", "committed", "holding", "complete"};
  for (int i = 0; i < 5; ++i) {
    if (phase == kOrder[i]) {
      return i;
    }
  }
  return -1;
}

TEST_P(DurabilityOnTheDeclaredShare, AFailedFlushOfTheNasIsBelieved) {
  LARKFERRY_REQUIRE_TRACING();
  const Move& move = GetParam();
  if (!move.always && !fullReliabilityRun()) {
    GTEST_SKIP() << "Repeats the other moves' flushes; LARKFERRY_RELIABILITY_FULL=1 runs it.";
  }
  const TempDir scratch;
  const auto makeWorld = worldFor(move, scratch.path());
  std::vector<TracedCall> reference;
  std::vector<CallAim> aims;
  fs::path nasFolder;
  {
    const auto world = makeWorld();
    TraceRequest request =
        world->tracedPass(scratch.path() / "reference.log", shareFaults(move.plan));
    request.syscalls = kProtocolCalls;
    request.options = protocolTraceOptions();
    observeCalls(request, *world);
    const RunOutcome run = runTraced(request);
    ASSERT_EQ(run.status, 0);
    reference = readTrace(scratch.path() / "reference.log");
    aims = aimsOf(reference, run.supervised);
    nasFolder = world->share().nasFolder();
  }
  int points = 0;
  for (std::size_t index = 0; index < reference.size(); ++index) {
    const TracedCall& flush = reference[index];
    const auto args = traceArguments(flush);
    if (flush.name != "fsync" || args.empty() || !args[0].path ||
        !fs::path(*args[0].path).string().starts_with(nasFolder.string() + "/")) {
      continue;
    }
    ++points;
    const std::string point = "EIO at fsync #" + std::to_string(flush.occurrence) + " of " +
                              fs::path(*args[0].path).lexically_relative(nasFolder).string();
    SCOPED_TRACE(point);
    const auto world = makeWorld();
    const auto journalBefore = journalAsRead(world->share().stateDirectory());
    ASSERT_FALSE(aims[index].path.empty());
    const fs::path log = scratch.path() / "eio.log";
    TraceRequest request = world->tracedPass(log, shareFaults(move.plan));
    request.aimed = {AimedFault{"fsync", aims[index].path, aims[index].occurrence, EIO, false}};
    namePathsFor(request, *world);
    request.syscalls = kProtocolCalls;
    request.options = protocolTraceOptions();
    const RunOutcome run = runTraced(request);

    // From the failed flush on, no receipt is saved further along than it
    // was, and none "complete".
    const auto calls = readTrace(log);
    const int faultThread = run.faultedThread();
    DiskModel model({world->share().home(), world->share().mountPoint()});
    std::map<std::string, std::string> phase;
    if (journalBefore) {
      model.know(world->share().stateDirectory() / "downloads-transfers.json", *journalBefore);
      for (const auto& [id, p] : journalPhases(*journalBefore)) {
        phase[id] = p;
      }
    }
    bool failed = false;
    bool landed = false;
    bool completeBefore = false;  // the failure came in the tidy-up after "complete"
    bool completedInRun = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const TracedCall& call = calls[i];
      // The supervisor failed the flush; strace saw it fail in its thread.
      if (!failed && call.name == "fsync" && call.thread == faultThread &&
          call.result.starts_with("-1 EIO")) {
        const auto path = traceArguments(call)[0].path;
        landed =
            path &&
            withoutIds(fs::path(*path).lexically_relative(world->share().nasFolder()).string()) ==
                withoutIds(fs::path(*args[0].path).lexically_relative(nasFolder).string());
        failed = true;
        completeBefore = completedInRun;
      }
      const auto callArgs = traceArguments(call);
      std::optional<std::string> text;
      if (call.name == "rename" && !call.failed() && callArgs.size() > 1 && callArgs[0].string) {
        text = model.contents(*callArgs[0].string);
      } else if (appendsToJournalLog(call, world->share().stateDirectory()) &&
                 callArgs.size() > 1 && callArgs[1].string) {
        text = *callArgs[1].string;
      }
      if (text) {
        const bool appended = !call.name.starts_with("rename");
        for (const auto& [id, p] : appended ? journalLogPhases(*text) : journalPhases(*text)) {
          if (failed && p != phase[id] && (rank(p) > rank(phase[id]) || p == "complete")) {
            ADD_FAILURE() << "after the failed flush the receipt was saved \"" << p
                          << "\" (it was \"" << phase[id] << "\")";
          }
          completedInRun = completedInRun || (p == "complete" && phase[id] != p);
          phase[id] = p;
        }
      }
      model.apply(i, call);
    }
    std::string injectedAt;
    for (const SupervisedCall& call : run.supervised) {
      if (call.faulted) {
        injectedAt +=
            "\n  " + call.syscall + "(" + call.path + ") #" + std::to_string(call.occurrence);
      }
    }
    EXPECT_TRUE(landed) << "the EIO did not land on the aimed flush, but on:" << injectedAt;
    if (completeBefore) {
      // Removing the staged copy needs it proven again: a failed flush
      // keeps it.
      bool staged = false;
      for (const auto& entry : fs::directory_iterator(world->share().nasFolder())) {
        staged = staged || entry.path().filename().string().starts_with(".nas-download-copy-");
      }
      EXPECT_TRUE(staged || !move.plan.renameRefused)
          << "the staged copy was removed on a failed flush\n"
          << world->where();
    } else {
      EXPECT_NE(run.status, 0) << "the run went on as if the copy were safe\n" << run.out;
    }
    expectSafe(*world, "after the failed flush");
    recoverAndCheck(*world, true);
  }
  EXPECT_GT(points, 0);
}

std::string moveName(const testing::TestParamInfo<Move>& move) {
  return move.param.name;
}

INSTANTIATE_TEST_SUITE_P(Moves, DurabilityOnTheDeclaredShare, testing::ValuesIn(kMoves), moveName);

// ---- The loopback shares ---------------------------------------------------

class DurabilityOnAShare : public testing::TestWithParam<Share> {
 protected:
  std::vector<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {LARKFERRY_CTL, "--home", home_.string(), "--state-dir",
                                     (home_ / "state").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  // One traced `run --now`, checked against the protocol.
  void tracedMove(const fs::path& log, std::vector<Fault> faults, bool checked) {
    const auto journalBefore = journalAsRead(home_ / "state");
    TraceRequest request;
    request.command = command({"run", "--now"});
    request.syscalls = kProtocolCalls;
    request.options = protocolTraceOptions();
    request.log = log;
    request.faults = std::move(faults);
    request.environment = TransferWorld::environment(true);
    const RunOutcome run = runTraced(request);
    if (checked) {
      ASSERT_EQ(run.status, 0) << run.describe() << "\n" << run.out << run.err;
      expectProtocol(log, {home_ / "state", home_ / "Downloads", nas_}, journalBefore, true);
    }
  }

  fs::path home_;
  fs::path nas_;
};

TEST_P(DurabilityOnAShare, AFileAFolderAndARecoveryKeepTheFlushOrder) {
  LARKFERRY_REQUIRE_TRACING();
  LARKFERRY_REQUIRE_SHARE(shareRoot, GetParam());
  const TempDir local(flushFreeFolder());
  home_ = local.path() / "home";
  fs::create_directories(home_ / "Downloads");
  const TempDir nas(shareRoot);
  nas_ = nas.path();
  const RunOutcome chosen =
      runCommand(command({"set-destination", nas_.string()}), std::chrono::seconds(120));
  ASSERT_EQ(chosen.status, 0) << chosen.out << chosen.err;
  const fs::path downloads = home_ / "Downloads";

  {
    SCOPED_TRACE("a file");
    writeFile(downloads / "report.pdf", patternBytes(300'000, 7));
    makeQuiet(downloads / "report.pdf");
    tracedMove(local.path() / "file.log", {}, true);
    EXPECT_FALSE(fs::exists(downloads / "report.pdf"));
  }
  {
    SCOPED_TRACE("a folder");
    fs::create_directories(downloads / "album" / "raw" / "deep");
    writeFile(downloads / "album" / "a.jpg", patternBytes(120'000, 8));
    writeFile(downloads / "album" / "raw" / "deep" / "c.txt", "c\n");
    fs::create_directory(downloads / "album" / "empty");
    if (GetParam() == Share::kSshfs) {
      fs::create_symlink("a.jpg", downloads / "album" / "latest");
    }
    makeQuiet(downloads / "album");
    tracedMove(local.path() / "folder.log", {}, true);
    EXPECT_FALSE(fs::exists(downloads / "album"));
  }
  {
    SCOPED_TRACE("a recovering pass");
    writeFile(downloads / "notes.txt", patternBytes(50'000, 9));
    makeQuiet(downloads / "notes.txt");
    // Stopped at its first rename: the publication, right after "verified".
    tracedMove(local.path() / "interrupted.log", {Fault{"renameat2", "signal=KILL", 1}}, false);
    const auto receipts = journalOnDisk(home_ / "state").receipts;
    const auto interrupted = std::find_if(receipts.begin(), receipts.end(),
                                          [](const auto& r) { return r.name == "notes.txt"; });
    ASSERT_NE(interrupted, receipts.end());
    EXPECT_EQ(interrupted->phase, Phase::verified);
    tracedMove(local.path() / "recovering.log", {}, true);
    EXPECT_FALSE(fs::exists(downloads / "notes.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, DurabilityOnAShare, testing::Values(Share::kSmb, Share::kSshfs),
                         [](const testing::TestParamInfo<Share>& share) {
                           return share.param == Share::kSmb ? "Smb" : "Sshfs";
                         });

}  // namespace
}  // namespace larkferry::test
