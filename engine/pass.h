// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One transfer pass over Downloads, the readiness rule it applies to each
// item, and the status read.
//
// Calling sequence of `DownloadsTransferEngine::run(kind)`, all under the
// transfer lock (taken first; a held lock fails the pass before anything is
// read):
//   1. Downloads is checked (a local, real folder), then every unfinished
//      transfer is taken up (engine/recovery.h);
//   2. with no NAS folder chosen the pass stops with the sentence that says so;
//   3. every visible item is walked; an item whose snapshot changed since the
//      last pass starts its wait again; the arrivals file is written when it
//      changed;
//   4. the NAS folder is validated; when it is unavailable every item waits
//      and the pass ends, having logged "NAS unavailable. ...";
//   5. each item is decided by `readiness` and, when ready, moved
//      (engine/staged_copy.h); one item's failure is logged and counted, and
//      the pass goes on;
//   6. the arrivals file is written again when the moves changed it.
// On disk after a crash: the pass itself writes only the arrivals (and, once,
// the settings file when it is missing); every transfer step is journaled by
// its own unit, and the next pass's step 1 takes it up.
//
// Errors: a failure of steps 1 and 2 (lock, Downloads, journal, no folder)
// is thrown; everything after is a count in the summary and a log line.
//
// Items that keep failing back off (engine/retry_schedule.h): step 5 skips
// an automatic pass's item until its next try, and an item whose walk
// refuses it is logged once per reason, not every pass. A failure because a
// process has the item open (ItemInUse, engine/item_in_use.h) never counts.
// The back-off records are written at the end of the pass when they changed.
//
// `status()` needs no lock and writes nothing; `itemState()` neither: it
// answers with the same `readiness` the pass applies, and with the back-off
// records as the file holds them. Its states, in this order of precedence:
//   inTransfer    an active receipt names it (`phase`: its phase), unless
//                 that transfer is backing off;
//   unfinished    an unfinished download's name;
//   symbolicLink  a top-level link, which always stays local;
//   refused       its walk refuses it (`reason`: the sentence);
//   changing      something in it changed within the quiet period (`at`);
//   waiting       seen unchanged for less than the wait (`at`: when ready),
//                 the wait counted from the pass that first saw it so;
//   backingOff    it failed lately (`at`: the next try; `reason`: why);
//   inUse         a process has it (or, for a folder, something in it) open;
//   ready         the next pass moves it.

#include <string_view>

#include "engine/engine.h"
#include "records/arrival_observation.h"
#include "records/item.h"

namespace larkferry {

// What the readiness rule needs besides the item.
struct ReadinessRule {
  // Nothing in an item may have changed for this long (its quiet period).
  double quietPeriod = 30;
  // An automatic pass moves an item only once it has looked the same for this
  // long; never less than the quiet period. A pass "now" skips it.
  double wait = 3600;
  PassKind kind = PassKind::automatic;
};

struct Readiness {
  enum class Verdict {
    unfinished,  // the name is an unfinished download's (.part, .crdownload, …)
    changing,    // an entry changed within the quiet period; `at`: when quiet
    waiting,     // quiet, but unchanged for less than the wait; `at`: when ready
    ready,       // a pass of the rule's kind moves it now
  };
  Verdict verdict = Verdict::ready;
  Instant at;  // for changing and waiting; a moment that is not a number never comes

  bool operator==(const Readiness&) const = default;
};

// The one rule that decides whether an item is ready, shared by the pass and
// the per-item states. `snapshot` is the item's walk, `since` the moment its
// current snapshot was first seen; `released`: an entry held it as unfinished
// until `since`, so its quiet period counts from then as well (a paused
// download whose control file is removed, its files long unchanged). Pure:
// reads no clock and no file.
Readiness readiness(std::string_view name, const IdentitySnapshot& snapshot, Instant since,
                    Instant now, const ReadinessRule& rule, bool released = false);

}  // namespace larkferry
