#pragma once

// The engine's state on disk, the protected write and the transfer lock
// (engine/state_store.cc).
//
// The state directory ($XDG_DATA_HOME/Larkferry, 0700 when the engine makes
// it) holds:
//   downloads-transfers.json          the journal of receipts
//   downloads-arrivals.json           when each item was last seen to change
//   downloads-transfer-settings.json  the chosen NAS folder
//   lock                              empty; flock'ed for every locked operation
//   state.json                        an earlier release's file, read once
//
// Calling sequence: the constructor reads the settings file (or migrates the
// NAS folder silently from "state.json"), then the journal and the arrivals;
// it creates nothing. `reload()` reads the journal and arrivals again.
// `withLock(body)` takes the lock, reloads, and runs `body`: every write
// below happens inside it.
//
// The protected write (`write`, `save`; Requires: the transfer lock is held,
// so both are private to the engine): the new bytes go to a temporary file
// beside the target, which is given mode 0600 and flushed, then renamed over
// the target, and the folder is flushed. On disk after a crash: the old
// file or the new one, whole, and possibly a hidden ".{name}.XXXXXX" beside
// it, which nothing reads.
//
// The lock never waits: when another caller, in this process or another,
// holds it, `withLock` throws "Another folder operation is running. Downloads
// will be retried later." before reading anything. It is released when the
// process ends, however it ends.
//
// Errors: a journal that cannot be read is "The transfer journal could not be
// read. Local files have not been removed. Keep {path} intact."; a receipt
// that is not valid is "The transfer journal contains an invalid entry. No
// local files were removed."; an arrivals or settings file that cannot be
// read is a DecodeError naming the file. A failed write throws
// std::system_error (or TransferFailure for the mode) and leaves the old
// file in place; the mirror in memory is then ahead of the file.

#include "engine/downloads_transfer_engine.h"
