// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The loops of the reliability tests: stop larkferryctl at every point of a
// recorded run (a SIGKILL at the call, so the call never happens), or fail
// one call with an errno, then let fresh, fault-free passes recover, and
// check the invariants of transfer_world.h after every run. Every fault is
// aimed by the file its call names and the call's number among the calls of
// its kind on that file, whichever thread makes it (fault_points.h), and must
// land exactly there: a point it misses fails the loop.

#include <filesystem>
#include <string>

#include "support/fault_points.h"

namespace larkferry::test {

// What one loop covered, for the test's output and the report.
struct LoopCounts {
  int points = 0;   // points run
  int skipped = 0;  // points strace could not reach alongside the EINVAL rename
  int calls = 0;    // calls in the recorded run
  int dropped = 0;  // error points after which the run still exited 0
};

// After a crash at each crash point: I1 and I2 after the crash and after
// each of two passes, I3 after the second, and I4 over a third. Stops after
// a few failing points. `scratch` holds the logs.
LoopCounts crashAtEveryPoint(const FaultPoints::WorldMaker& makeWorld,
                             const std::filesystem::path& scratch);

// After call K fails once (or from K on, when `persistent`) at each error
// point: the run reports the error by its sentence (exit status 1 with a
// message on standard error, or 3 with a "Waiting:" line), I1 and I2 hold
// after it and after two fault-free passes, and I3 holds after the second.
LoopCounts failEveryPoint(const FaultPoints::WorldMaker& makeWorld,
                          const std::filesystem::path& scratch, bool persistent);

// After a stop request (SIGINT, the user's Ctrl-C) at each crash point: the
// run ends by itself, I1 and I2 hold, and the run left nothing of the item
// staged on the NAS (what an interrupted copy had staged before it may wait
// for a later pass); then as after a crash, two fault-free passes finish the
// move.
LoopCounts stopAtEveryPoint(const FaultPoints::WorldMaker& makeWorld,
                            const std::filesystem::path& scratch);

// The failures the current test has recorded so far.
int failedParts();
// I1 and I2, which hold at every moment.
void expectSafe(const TransferWorld& world, const std::string& moment);
// Two fault-free passes: I1 and I2 after each, the second exiting 0, and I3.
void recoverAndCheck(const TransferWorld& world, bool emptyHoldingAllowed);

}  // namespace larkferry::test
