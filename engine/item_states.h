#pragma once

// What a pass would do with each visible item of Downloads, for the
// application's list and `larkferryctl status --items`.
//
// Read-only: it reads the journal, the arrivals and the back-off records as
// the files hold them now, examines the items, and asks whether a process
// has one open; it writes nothing and takes no lock, so it may run while a
// pass holds the lock (it then sees the files as the pass last wrote them).
//
// The state of an item, in this order of precedence:
//   inTransfer    an active receipt names it (`detail`: its phase), unless
//                 that transfer is backing off;
//   unfinished    an unfinished download's name;
//   symbolicLink  a top-level link, which always stays local;
//   refused       its walk refuses it (`detail`: the sentence);
//   changing      something in it changed within the quiet period (`at`);
//   waiting       seen unchanged for less than the wait (`at`: when ready),
//                 the wait counted from the pass that first saw it so;
//   backingOff    it failed lately (`at`: the next try; `detail`: why);
//   inUse         a process has it (or, for a folder, something in it) open;
//   ready         the next pass moves it.

#include <vector>

#include "records/arrival_observation.h"
#include "records/downloads_transfer_engine.h"
#include "records/item_state.h"

namespace larkferry {

// `engine`'s mirrors must be fresh (reload) and Downloads checked.
std::vector<ItemState> itemStates(const DownloadsTransferEngine& engine, Instant now,
                                  double waitSeconds);

}  // namespace larkferry
