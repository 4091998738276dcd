// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The numbered file-system calls of one `larkferryctl run --now`, and the
// faults that stop or fail each of them. A call is aimed at by the file it
// names and its number among the calls of its kind on that file, whichever
// thread makes it (support/call_supervisor.h); the calls strace itself
// answers for the world (a refused rename or link) by strace's count.
//
// The calls are those of kFileSystemCalls (traced_run.h). The dynamic
// loader's, before main runs, are counted but never faulted, and neither are
// writes and closes on descriptors that are not files (the sanitizer
// runtime's pipes, the terminal).
//
// Which calls a loop visits:
//   crashes  every call on a file when fullReliabilityRun(); otherwise one
//            call per distinct state of the disk: a crash before a call that
//            changes nothing (a close, an fsync, a read-only open, a call
//            that failed anyway, a write to a pipe) leaves the very disk a
//            crash at the next call leaves;
//   errors   every call when fullReliabilityRun(); otherwise every call that
//            changes the disk, every close of a written descriptor and every
//            flock, and of the calls that only read or flush, the first of
//            each kind (name, flags, part of the world) between two changes:
//            failing another one stops the same operation at the same state
//            of the disk; an error that persists from then on starts only at
//            the calls that change the disk, close or lock. Never the closes of read-only
//            descriptors, the opens inside /proc of the in-use scan, or a failing mkdir of the
//            state folder's parents after the first.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/traced_run.h"
#include "support/transfer_world.h"

namespace larkferry::test {

// Where strace's log and a supervisor's record meet: for each call of `calls`
// (a log), the file it names as `supervised` (the same run's record) wrote
// it, and its number among the calls of its name on that file; an empty path
// for a call the supervisor never saw (one strace answered itself).
struct CallAim {
  std::string path;
  int occurrence = 0;
};
std::vector<CallAim> aimsOf(const std::vector<TracedCall>& calls,
                            const std::vector<SupervisedCall>& supervised);

// Has the supervisor of `request` write paths as faults in `world` name them
// (normalizedPath of the world's folder).
void namePathsFor(TraceRequest& request, const TransferWorld& world);
// namePathsFor, and every call the supervisor can aim at handed to it and
// recorded: the reference run that aimsOf reads.
void observeCalls(TraceRequest& request, const TransferWorld& world);

// Where one loop step injects: the call it reaches, the faults for strace and
// the fault aimed by the file the call names (support/call_supervisor.h).
struct Placement {
  std::size_t index = 0;  // into FaultPoints::calls(); may differ from the asked one
  std::vector<Fault> faults;
  std::vector<AimedFault> aimed;
};

class FaultPoints {
 public:
  // Builds a world and brings it to the state the loop starts from. Called
  // once per point; must make the same world every time.
  using WorldMaker = std::function<std::unique_ptr<TransferWorld>()>;

  // Records the `run --now` that a world from `makeWorld` makes, writing
  // logs into `scratch`. With plan.renameRefused, the first rename of the
  // run onto the share is answered with EINVAL (strace keeps one fault per
  // system call, so a loop point on a later renameat2 is placed elsewhere or
  // skipped; see place()).
  FaultPoints(const WorldMaker& makeWorld, const std::filesystem::path& scratch);

  const std::vector<TracedCall>& calls() const { return calls_; }
  // The indices the loops visit, in order (see the top of this file).
  std::vector<std::size_t> crashPoints() const;
  std::vector<std::size_t> errorPoints(bool persistent) const;
  // The errnos tried at one call: all of them in a full run, else one,
  // chosen by the index and `persistent` so that neighbours differ.
  std::vector<std::string> errnosFor(std::size_t index, bool persistent) const;

  // Faults that apply `action` ("signal=KILL", "error=EIO") at call `index`,
  // from it on when `persistent`. A crash at a renameat2 that the EINVAL
  // fault occupies moves to the first call of its state class (the disk is
  // the same there); an error there has no placement.
  std::optional<Placement> place(std::size_t index, const std::string& action,
                                 bool persistent) const;

  // The traced pass of `world` with the placement's faults, logged to `log`.
  TraceRequest request(const TransferWorld& world, const std::filesystem::path& log,
                       const Placement& placement) const;

  // "K=41 renameat2(<root>/home/Downloads/report.pdf)".
  std::string describe(std::size_t index) const;
  // Whether the run that ended as `outcome`, traced as `run` in the world at
  // `root`, was stopped (`killed`) or failed at the placement's call, the
  // same step as recorded: the call found by the file it names and its number
  // on that file (or, where strace aims, by its thread, name and number in
  // its thread), and a single fault no other call.
  testing::AssertionResult reached(const Placement& placement, const RunOutcome& outcome,
                                   const std::vector<TracedCall>& run,
                                   const std::filesystem::path& root, bool killed) const;

 private:
  bool changesDisk(std::size_t index) const;
  testing::AssertionResult reachedAimed(const Placement& placement, const RunOutcome& run,
                                        const std::vector<TracedCall>& trace,
                                        const std::filesystem::path& root, bool killed) const;

  std::vector<TracedCall> calls_;
  std::filesystem::path root_;        // the recorded world's folder
  std::size_t firstOwn_ = 0;          // the first call after the loader
  std::optional<int> refusedRename_;  // the renameat2 occurrence answered EINVAL
  std::vector<bool> readOnlyClose_;   // per call: closes a descriptor opened to read
  std::vector<bool> insideProc_;      // per call: names a path below /proc
  std::vector<bool> notAFile_;        // per call: writes or closes a pipe or terminal
  std::vector<std::string> kind_;     // per call: its name, flags and where its path lies
  std::vector<CallAim> aims_;         // per call; an empty path where strace aims
};

}  // namespace larkferry::test
