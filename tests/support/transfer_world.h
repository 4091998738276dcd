// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One item waiting in Downloads, a declared share beside it, and the checks
// that say whether the item survived whatever happened to larkferryctl in
// between: the world the crash and fault tests build again for every point.
//
//   I1 itemSafe       the item's exact bytes are in Downloads, in a holding
//                     folder, or published on the share;
//   I2 bystandersKept every entry that was on the share (and the unfinished
//                     download beside the item) is unchanged;
//   I3 endedCleanly   published once, nothing of it left locally, no
//                     holding folder, no staging entry on the share and no
//                     unfinished receipt;
//   I4 picture        equal before and after a pass: the pass changed nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records/transfer_receipt.h"
#include "support/content_tree.h"
#include "support/declared_share.h"
#include "support/entry_metadata.h"
#include "support/sample_item.h"
#include "support/traced_run.h"

namespace larkferry::test {

struct WorldPlan {
  ItemShape shape = ItemShape::kFile;  // report.pdf (70 kB), or the tree photos/
  // The share already holds a different entry under the item's name.
  bool nameTaken = false;
  // Every exclusive rename onto the share answers EINVAL, as sshfs does, so
  // publication goes by copy.
  bool renameRefused = false;
  // Every hard link answers EPERM, as a share without links does, so a file
  // too is published by copy (with renameRefused).
  bool linkRefused = false;
  // When set, the share's folder is made inside this folder (a real share's
  // mount, such as sshfs), so the engine meets that file system's answers.
  std::filesystem::path shareParent = {};
  // When set, a rule sends the item into this subfolder of the NAS folder,
  // which does not exist yet: the move makes it.
  std::string subfolder = {};
  // The item is a browser's numbered re-download, "report (1).pdf", and the
  // share already holds its exact bytes as "report.pdf": the move removes
  // the local copy and publishes nothing.
  bool alreadyOnNAS = false;
};

class TransferWorld {
 public:
  // Builds the world with the NAS folder chosen. Throws on any failure.
  explicit TransferWorld(const WorldPlan& plan);

  const WorldPlan& plan() const { return plan_; }
  const DeclaredShare& share() const { return share_; }
  // The folder that holds everything of this world.
  std::filesystem::path root() const { return share_.home().parent_path(); }
  const std::string& itemName() const { return itemName_; }
  const ContentTree& item() const { return item_; }

  // larkferryctl with this world's home, state folder and mount table,
  // followed by `arguments`.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const;
  // What larkferryctl needs in its environment: LeakSanitizer cannot run
  // under ptrace, so leaks are checked only in runs that are not `traced`.
  static std::vector<std::string> environment(bool traced);

  // A `run --now` under strace logging to `log` with `faults`; for
  // plan.renameRefused the caller adds the EINVAL fault it needs.
  TraceRequest tracedPass(const std::filesystem::path& log, std::vector<Fault> faults) const;
  // One `run --now` without faults (publication renames refused when planned).
  RunOutcome pass() const;

  // Where the item is published: the NAS folder, or the plan's subfolder.
  std::filesystem::path publishedFolder() const;
  // The candidates for the published name: the item's own, then "(2)"... "(5)".
  std::vector<std::string> publishedNames() const;

  testing::AssertionResult itemSafe() const;        // I1
  testing::AssertionResult bystandersKept() const;  // I2
  // I3. An empty holding folder is tolerated with `emptyHoldingAllowed`:
  // removing it is a tidy-up whose failure the program drops by design.
  // No entry but the one complete copy may sit at a user-visible name.
  testing::AssertionResult endedCleanly(bool emptyHoldingAllowed = false) const;
  // Everything in Downloads and the NAS folder, hidden entries included, and
  // each receipt's id and phase: equal pictures mean nothing changed.
  std::string picture() const;

  // The journal as it is on disk (none: empty).
  std::vector<TransferReceipt> receipts() const;
  // Both sides and the journal phases, for failure messages.
  std::string where() const;

 private:
  WorldPlan plan_;
  DeclaredShare share_;
  std::string itemName_;
  ContentTree item_;
  // What I2 compares: the share's entries and the local bystander.
  std::map<std::filesystem::path, std::map<std::string, EntryMetadata>> bystanders_;
};

// A folder on a tmpfs (/dev/shm) when there is one, else the temporary
// folder: a transfer flushes some thirty times, which on a disk costs more
// than the rest of the run, while a killed process leaves the same files
// whether or not they reached the disk.
std::filesystem::path flushFreeFolder();

// True when LARKFERRY_RELIABILITY_FULL=1: every call rather than every
// distinct one, every errno rather than one per call, 200 kills.
bool fullReliabilityRun();

}  // namespace larkferry::test
