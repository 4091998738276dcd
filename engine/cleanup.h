// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Local cleanup through the holding area (LocalCleanup, engine/cleanup.cc).
//
// Requires: the transfer lock is held (each step takes its proof). Reached
// from a transfer (engine/staged_copy.h) once "committed" is saved, and from
// recovery (engine/recovery.h) for a receipt in "committed" or "holding".
//
// Calling sequence of `finish`, for a receipt in "committed" or "holding":
//   1. the published copy is proven equal to the journal's manifest
//      (engine/manifest_compare.h), and the staging entry, the payload a
//      publication by copy leaves in it or what a removal cut short left of
//      it, is removed once proven the engine's own (`cleanStaging`,
//      engine/staging_entries.h), and the NAS folder flushed;
//   2. the local item is proven unchanged since the copy and not in use;
//   3. "holding" is saved, then the item is renamed, never over anything,
//      into Downloads/.nas-download-pending-{id}/payload;
//   4. the held item is proven to be the very object that was copied, holding
//      nothing the NAS copy lacks (`coveredBy`), and not in use;
//   5. both sides are checked once more (the published copy and the held item
//      read side by side), the held item is removed, the empty holding folder
//      is removed, "complete" is saved, and "Moved {name} → {path}. ..." is
//      logged.
// `finish` returns the bytes freed locally (0 when the item was already gone).
//
// On disk after a crash:
//   before 3   the item is untouched in Downloads;
//   from 3     it is in Downloads or in the holding folder, and the next
//              `finish` takes it up from there;
//   during 5   what is left of an item whose removal stopped midway stays
//              held, and the next `finish` removes it;
//   after 5    "complete": nothing local is left, and nothing of the move is
//              left staged on the share (but an entry holding something
//              foreign, which stays).
// The published copy is never changed here; on the NAS only the receipt's
// own staging entry is removed, once the published copy is proven.
//
// Errors are TransferFailure with the user's sentence ("NAS verification
// failed for {target}. Local files will be retained.", "{name} changed after
// copying. ...", "{name} is in use; ...", "The local transfer holding area
// is not a normal directory. Nothing was removed.", "A file changed before
// cleanup. Local contents are retained."), and the errors of the staging
// entry's removal, which leave everything local as it was; a staging entry
// that holds anything foreign stays, and the log says so ("Verified transfer
// complete; temporary NAS copy retained at {path}."). A local item that changed after
// the copy is left in place and its receipt "abandoned"; on any other error
// the held item is first put back at its name when that name is free
// (`restoreHeldIfPossible`; else the log says where it is held), and the
// receipt keeps its phase for the next pass.

#include <cstdint>
#include <filesystem>

#include "engine/activity.h"
#include "engine/manifest_reader.h"
#include "engine/publication.h"
#include "engine/scan.h"
#include "engine/staging_entries.h"
#include "engine/state_store.h"
#include "engine/step_hooks.h"
#include "engine/validation.h"
#include "records/transfer_receipt.h"

namespace larkferry {

class LocalCleanup {
 public:
  // Each must outlive the LocalCleanup. `downloads` holds the items and
  // their holding folders.
  struct Parts {
    StateStore& store;
    const Validation& validation;
    const Scanner& scanner;
    const ManifestReader& reader;
    const Publisher& publisher;
    const StagingEntries& staging;
    Activity& activity;
    const Log& log;
    const StepHooks& hooks;
    std::filesystem::path downloads;
  };
  explicit LocalCleanup(Parts parts) : parts_(std::move(parts)) {}

  // Steps 1-6 for a receipt in "committed" or "holding"; the bytes freed.
  std::int64_t finish(TransferReceipt& receipt, const LockHeld& lock) const;
  // A held item back at its name when that name is free; else logged.
  void restoreHeldIfPossible(TransferReceipt& receipt, const LockHeld& lock) const;
  // The staging entry's part of step 1, for a receipt whose published copy
  // is proven: true when the entry is gone, false when it holds something
  // foreign and stays. Throws the validation's and the removal's errors.
  bool cleanStaging(const TransferReceipt& receipt, const LockHeld& lock) const;

 private:
  Parts parts_;
};

}  // namespace larkferry
