// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finishing or rolling back transfers that an earlier pass left unfinished
// (Recovery::recoverPending in engine/recovery.cc).
//
// Requires: the transfer lock is held (`recoverPending` takes its proof).
// The first step of every pass (engine/pass.h), before any new item is
// looked at.
//
// Each active receipt is taken up from the phase it last saved:
//   "copying"   the copy may be partial: the receipt is "abandoned". While
//               the local item is in Downloads with the receipt's snapshot,
//               the staging entry stays on the NAS, and the item's next
//               transfer continues it (engine/staging_entries.h:
//               "Interrupted copy of {name} retained on the NAS. ...");
//               of an item that changed or went away the entry is removed
//               once proven the engine's own ("Removed the interrupted copy
//               of {name} from the NAS: ...");
//   "verified"  the staged payload is published now if nothing is at the
//               target name, or the entry found there is proven to be the
//               copy; an entry proven to be this receipt's own publication
//               by copy cut short is removed and the payload published again
//               (engine/partial_publication.h); anything else is left alone
//               and the receipt abandoned ("A destination name was taken
//               while copying {name}. ...");
//               then "committed" is saved;
//   "committed", "holding"  handed to `finish` (engine/cleanup.h).
//
// On disk after a crash: recovery only moves a receipt forward through the
// same steps and journal writes as the transfer, so a crash inside it leaves
// what a crash at that step of the transfer leaves, and the next pass
// recovers again. tests/recovery_test.cc (kCrashTable) holds the table of
// stopping points and their endings.
//
// Errors: one receipt's error never stops the others. It is counted in the
// summary as failed and logged as "Waiting: {sentence}"; the receipt keeps
// the phase it had. In a pass, a receipt whose item keeps failing waits for
// its next try (engine/retry_schedule.h).

#include "engine/activity.h"
#include "engine/cleanup.h"
#include "engine/manifest_reader.h"
#include "engine/publication.h"
#include "engine/retry_schedule.h"
#include "engine/scan.h"
#include "engine/staging_entries.h"
#include "engine/state_store.h"
#include "engine/validation.h"
#include "records/transfer_summary.h"

namespace larkferry {

class Recovery {
 public:
  // Each must outlive the Recovery.
  struct Parts {
    StateStore& store;
    const Validation& validation;
    const Scanner& scanner;
    const ManifestReader& reader;
    const Publisher& publisher;
    const LocalCleanup& cleanup;
    const StagingEntries& staging;
    const Log& log;
    std::filesystem::path downloads;
  };
  explicit Recovery(Parts parts) : parts_(std::move(parts)) {}

  // Every active receipt of the journal taken up, counted into `summary`.
  // With `retries` (a pass's back-off), a receipt whose item keeps failing
  // waits for its next try, and each outcome is counted there too; without,
  // every receipt is tried.
  void recoverPending(TransferSummary& summary, RetrySchedule* retries, const LockHeld& lock) const;

 private:
  // The staging entry of the abandoned `receipt`, removed when its NAS folder
  // is there and it is the engine's own; true when removed.
  bool removeStaging(const TransferReceipt& receipt, const LockHeld& lock) const;

  Parts parts_;
};

}  // namespace larkferry
