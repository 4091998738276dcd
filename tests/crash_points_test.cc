// SPDX-License-Identifier: GPL-3.0-or-later
// larkferryctl stopped by SIGKILL at every file-system call of one transfer,
// and of the pass that recovers from an interrupted one: after each stop two
// fresh passes must finish the move, losing nothing and overwriting nothing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/fault_loop.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

#define LARKFERRY_REQUIRE_TRACING()                                 \
  if (const std::string why = tracingUnavailable(); !why.empty()) { \
    GTEST_SKIP() << why;                                            \
  }

FaultPoints::WorldMaker freshWorld(const WorldPlan& plan) {
  return [plan] { return std::make_unique<TransferWorld>(plan); };
}

struct Scenario {
  const char* name;
  WorldPlan plan;
};

const Scenario kScenarios[] = {
    {"File", {ItemShape::kFile, false, false}},
    {"TreeWithLink", {ItemShape::kTree, false, false}},
    {"TreePublishedByCopy", {ItemShape::kTree, false, true}},
    {"FileBesideATakenName", {ItemShape::kFile, true, false}},
    {"FilePublishedByLink", {ItemShape::kFile, false, true}},
    {"FilePublishedByCopy", {ItemShape::kFile, false, true, true}},
    {"FileIntoANewSubfolder", {.shape = ItemShape::kFile, .subfolder = "Documents/2027"}},
    {"TreeIntoANewSubfolder", {.shape = ItemShape::kTree, .subfolder = "Photos"}},
};

// Moves with no copy to stop: a stop finds nothing in hand, so only the kills.
const Scenario kCopylessScenarios[] = {
    {"ReDownloadAlreadyOnTheNas", {.shape = ItemShape::kFile, .alreadyOnNAS = true}},
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class CrashDuringTransfer : public testing::TestWithParam<Scenario> {};

TEST_P(CrashDuringTransfer, EveryCallLeavesTheItemWholeAndTheNextPassesFinish) {
  LARKFERRY_REQUIRE_TRACING();
  const TempDir scratch;
  const LoopCounts counts = crashAtEveryPoint(freshWorld(GetParam().plan), scratch.path());
  EXPECT_GT(counts.points, 10);
}

// The user's Ctrl-C (SIGINT) at every call of the same transfers: the item
// in hand stops and stays whole in Downloads with nothing of it left on the
// NAS, or, once published, finishes.
class StopDuringTransfer : public testing::TestWithParam<Scenario> {};

TEST_P(StopDuringTransfer, EveryCallLeavesTheItemWholeAndNothingStaged) {
  LARKFERRY_REQUIRE_TRACING();
  const TempDir scratch;
  const LoopCounts counts = stopAtEveryPoint(freshWorld(GetParam().plan), scratch.path());
  EXPECT_GT(counts.points, 10);
}

std::string scenarioName(const testing::TestParamInfo<Scenario>& scenario) {
  return scenario.param.name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashDuringTransfer, testing::ValuesIn(kScenarios),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(CopylessScenarios, CrashDuringTransfer,
                         testing::ValuesIn(kCopylessScenarios), scenarioName);
INSTANTIATE_TEST_SUITE_P(Scenarios, StopDuringTransfer, testing::ValuesIn(kScenarios),
                         scenarioName);

// ---- Crashes inside recovery and cleanup -----------------------------------

// Picks, in the calls of an uninterrupted transfer, the call at which a crash
// leaves the state a recovery loop starts from.
using Calls = std::vector<TracedCall>;
using StatePoint = std::size_t (*)(const Calls&);

std::size_t firstWhere(const Calls& calls, const std::function<bool(const TracedCall&)>& wanted,
                       std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (wanted(calls[i])) {
      return i;
    }
  }
  throw std::runtime_error("the transfer made no such call");
}

bool names(const TracedCall& call, const std::string& text) {
  return call.arguments.find(text) != std::string::npos;
}

// The exclusive rename that publishes: from the staging entry.
std::size_t publication(const Calls& calls) {
  return firstWhere(calls, [](const TracedCall& call) {
    return call.name == "renameat2" && names(call, "/.nas-download-copy-");
  });
}

// The exclusive rename that takes the local item into the holding folder.
std::size_t holdingMove(const Calls& calls) {
  return firstWhere(calls, [](const TracedCall& call) {
    return call.name == "renameat2" && names(call, "/.nas-download-pending-");
  });
}

// The exclusive create of a staged file: the payload itself.
std::size_t payloadCreate(const Calls& calls) {
  return firstWhere(calls, [&](const TracedCall& call) {
    return call.name == "openat" && names(call, "/.nas-download-copy-") &&
           names(call, "/payload\"") && names(call, "O_CREAT");
  });
}

bool writes(const TracedCall& call) {
  return call.name == "write" || call.name == "pwrite64" || call.name == "copy_file_range";
}

struct RecoveryState {
  const char* name;
  WorldPlan plan;
  StatePoint point;
  const char* phase;  // the receipt's phase once the crash has left the state
};

const RecoveryState kStates[] = {
    {"VerifiedAndStaged", {ItemShape::kFile, false, false}, publication, "verified"},
    {"VerifiedAndPublishedByRename",
     {ItemShape::kFile, false, false},
     [](const Calls& calls) { return publication(calls) + 1; },
     "verified"},
    {"VerifiedAndPublishedByCopy",
     {ItemShape::kTree, false, true},
     [](const Calls& calls) {
       // The journal write that would say "committed", not yet begun.
       return firstWhere(
           calls, [](const TracedCall& call) { return names(call, "downloads-transfers.log"); },
           publication(calls));
     },
     "verified"},
    // A copy publication cut short: the root made and its identity not yet
    // saved, then a copy holding part of the tree. Recovery removes what is
    // provably its own and publishes again; a crash anywhere in that too
    // must leave the item whole.
    {"VerifiedWithAnEmptyPublishedRoot",
     {ItemShape::kTree, false, true},
     [](const Calls& calls) {
       return firstWhere(calls,
                         [](const TracedCall& call) {
                           return call.name == "mkdir" && names(call, "/Transfers/photos\"");
                         }) +
              1;
     },
     "verified"},
    {"VerifiedWithAPartPublishedCopy",
     {ItemShape::kTree, false, true},
     [](const Calls& calls) {
       return firstWhere(calls,
                         [](const TracedCall& call) {
                           return call.name == "openat" && names(call, "/Transfers/photos/") &&
                                  names(call, "O_CREAT");
                         }) +
              1;
     },
     "verified"},
    {"Committed",
     {ItemShape::kFile, false, false},
     [](const Calls& calls) {
       return firstWhere(calls, [](const TracedCall& call) {
         return call.name == "mkdir" && names(call, "/.nas-download-pending-");
       });
     },
     "committed"},
    {"HoldingBeforeTheMove", {ItemShape::kTree, false, false}, holdingMove, "holding"},
    {"HoldingAfterTheMove",
     {ItemShape::kTree, false, false},
     [](const Calls& calls) { return holdingMove(calls) + 1; },
     "holding"},
    {"HoldingWithTheItemRemoved",
     {ItemShape::kFile, false, false},
     [](const Calls& calls) {
       // The flush of the holding folder that follows the removal.
       return firstWhere(
                  calls,
                  [](const TracedCall& call) {
                    return call.name == "unlink" && names(call, "/.nas-download-pending-");
                  },
                  holdingMove(calls)) +
              1;
     },
     "holding"},
};

// A copy killed midway: the next pass takes it up where the share proves it
// ended, and a crash or a stop anywhere in that must leave the item whole
// and, in the end, nothing staged.
const RecoveryState kCopyingStates[] = {
    {"CopyingWithAnEmptyPayload",
     {ItemShape::kFile, false, false},
     [](const Calls& calls) { return payloadCreate(calls) + 1; },
     "copying"},
    {"CopyingWithTheDataStaged",
     {ItemShape::kFile, false, false},
     [](const Calls& calls) {
       // The first step after the data is written: its metadata.
       const std::size_t created = payloadCreate(calls);
       const std::size_t written = firstWhere(calls, writes, created);
       return firstWhere(
           calls, [](const TracedCall& call) { return !writes(call); }, written);
     },
     "copying"},
    {"CopyingWithPartOfATree",
     {ItemShape::kTree, false, false},
     [](const Calls& calls) {
       // After the first file made in the staged folder (by name within it).
       const std::size_t root = firstWhere(calls, [](const TracedCall& call) {
         return call.name.starts_with("mkdir") && names(call, "/.nas-download-copy-") &&
                names(call, "/payload\"");
       });
       return firstWhere(
                  calls,
                  [](const TracedCall& call) {
                    return call.name == "openat" && names(call, "O_CREAT|O_EXCL");
                  },
                  root) +
              1;
     },
     "copying"},
};

void PrintTo(const RecoveryState& state, std::ostream* out) {
  *out << state.name;
}

// What a world left by a crash holds, receipt ids aside: the entries of
// Downloads and of the NAS folder with their contents, and the receipts'
// phases.
std::string interruptedShape(const TransferWorld& world) {
  std::string shape = world.picture();
  for (const auto& receipt : world.receipts()) {
    for (std::size_t at = shape.find(receipt.id); at != std::string::npos;
         at = shape.find(receipt.id, at)) {
      shape.replace(at, receipt.id.size(), "<id>");
    }
  }
  return shape;
}

// Tries at the most to make a world the shape of the first one.
constexpr int kInterruptionTries = 60;

// Worlds left as a crash at `placement` of the transfer leaves them, each
// checked to hold the state's one receipt. Helper threads copy a tree's small
// files several at once, so a crash while they run leaves more or fewer of
// them staged from one run to the next; a loop's points are placed on the
// calls of its first world, so every world after it is made again until it
// holds what the first one held.
FaultPoints::WorldMaker interruptedWorld(const RecoveryState& state, const FaultPoints& transfer,
                                         const Placement& placement, const fs::path& scratch) {
  auto firstShape = std::make_shared<std::optional<std::string>>();
  return [&state, &transfer, placement, scratch, firstShape] {
    std::string shapesMet;
    for (int attempt = 1; attempt <= kInterruptionTries; ++attempt) {
      auto world = std::make_unique<TransferWorld>(state.plan);
      const RunOutcome crashed =
          runTraced(transfer.request(*world, scratch / "interrupt.log", placement));
      const auto receipts = world->receipts();
      if (receipts.size() != 1 || toText(receipts.front().phase) != state.phase) {
        throw std::runtime_error("A crash at " + transfer.describe(placement.index) +
                                 " did not leave one receipt in " + state.phase + " (" +
                                 crashed.describe() + ")\n" + world->where());
      }
      const std::string shape = interruptedShape(*world);
      if (!*firstShape) {
        *firstShape = shape;
      }
      if (shape == **firstShape) {
        return world;
      }
      if (shapesMet.empty()) {
        shapesMet = shape;
      }
    }
    throw std::runtime_error("A crash at " + transfer.describe(placement.index) + " left " +
                             std::to_string(kInterruptionTries) +
                             " worlds unlike the first one:\n" + **firstShape + "One of them:\n" +
                             shapesMet);
  };
}

class CrashDuringRecovery : public testing::TestWithParam<RecoveryState> {};

TEST_P(CrashDuringRecovery, EveryCallOfTheRecoveringPassLeavesTheItemWhole) {
  LARKFERRY_REQUIRE_TRACING();
  const RecoveryState& state = GetParam();
  const TempDir scratch;
  fs::create_directory(scratch.path() / "transfer");
  fs::create_directory(scratch.path() / "recovery");
  const FaultPoints transfer(freshWorld(state.plan), scratch.path() / "transfer");
  const std::size_t stop = state.point(transfer.calls());
  const auto placement = transfer.place(stop, "signal=KILL", false);
  ASSERT_TRUE(placement) << transfer.describe(stop);

  const LoopCounts counts = crashAtEveryPoint(
      interruptedWorld(state, transfer, *placement, scratch.path()), scratch.path() / "recovery");
  EXPECT_GT(counts.points, 5);
}

// The user's stop at every call of the pass that continues an interrupted
// copy: the item stays whole, and the stopped run leaves nothing staged of
// its own.
class StopDuringRecovery : public testing::TestWithParam<RecoveryState> {};

TEST_P(StopDuringRecovery, EveryCallOfTheContinuingPassLeavesTheItemWhole) {
  LARKFERRY_REQUIRE_TRACING();
  const RecoveryState& state = GetParam();
  const TempDir scratch;
  fs::create_directory(scratch.path() / "transfer");
  fs::create_directory(scratch.path() / "recovery");
  const FaultPoints transfer(freshWorld(state.plan), scratch.path() / "transfer");
  const auto placement = transfer.place(state.point(transfer.calls()), "signal=KILL", false);
  ASSERT_TRUE(placement);
  const LoopCounts counts = stopAtEveryPoint(
      interruptedWorld(state, transfer, *placement, scratch.path()), scratch.path() / "recovery");
  EXPECT_GT(counts.points, 5);
}

std::string stateName(const testing::TestParamInfo<RecoveryState>& state) {
  return state.param.name;
}

INSTANTIATE_TEST_SUITE_P(States, CrashDuringRecovery, testing::ValuesIn(kStates), stateName);
INSTANTIATE_TEST_SUITE_P(CopyingStates, CrashDuringRecovery, testing::ValuesIn(kCopyingStates),
                         stateName);
INSTANTIATE_TEST_SUITE_P(CopyingStates, StopDuringRecovery, testing::ValuesIn(kCopyingStates),
                         stateName);

}  // namespace
}  // namespace larkferry::test
