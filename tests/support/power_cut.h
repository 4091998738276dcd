// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A power cut at every flush of a recorded run. For each fsync of the run,
// larkferryctl is stopped just before it (the flush never happens), and the
// world it leaves is turned into one of the states a power cut there could
// leave (disk_model.h): writes not yet flushed lost, and the unflushed
// entries of every folder, of none, or of one folder at a time lost. Then
// fault-free passes run on it and the loops' invariants must hold.
//
// A state is built in the very world the stopped run left, so every file
// keeps its inode: an entry a reverted removal brings back is linked again
// from a mirror of hard links made before the run. A folder cannot be
// brought back with its inode; a state that needs the item's own folder back
// cannot be built, and is counted as such.

#include <filesystem>
#include <string>

#include "support/fault_points.h"

namespace larkferry::test {

struct PowerCutCounts {
  int flushPoints = 0;  // fsyncs of the recorded run
  int states = 0;       // states built and checked
  int quiet = 0;        // points where nothing was unflushed (the crash loops' state)
  int unbuildable = 0;  // states that needed a folder back with its inode
};

// `makeWorld` as for the fault loops; `faults` are added to every run of it
// (the EINVAL rename of a share that publishes by copy). At each flush: every
// unflushed write and entry lost, and unflushed writes lost with the entries
// kept; in a full run (LARKFERRY_RELIABILITY_FULL=1) also the entries of each
// folder lost alone, the entries lost with the writes kept, and the points
// where nothing is unflushed.
PowerCutCounts cutPowerAtEveryFlush(const FaultPoints::WorldMaker& makeWorld,
                                    const std::filesystem::path& scratch,
                                    const std::vector<Fault>& faults);

}  // namespace larkferry::test
