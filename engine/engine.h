// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The face of the transfer engine: the few operations a front (the tray
// application, larkferryctl) needs. Everything else of the engine is internal
// to engine/.
//
// Calling sequence
// ----------------
//   auto engine = openEngine(options, callbacks);   // reads the state files
//   engine->status();                                // as often as wanted
//   engine->run(PassKind::automatic, waitSeconds);   // one pass, under the lock
//   engine->setDestination(folder);                  // under the lock
//   engine->journal(); engine->items(waitSeconds);   // read-only views
//
// An Engine is not safe for concurrent use: call every operation from one
// thread (the application's worker thread). Two processes never work on the
// same state at once: `run` and `setDestination` take the transfer lock (an
// exclusive flock that never waits) and fail at once with "Another folder
// operation is running. Downloads will be retried later." when another holder
// has it. `status`, `journal` and `items` take no lock and write nothing.
//
// Errors
// ------
// Failures are exceptions. TransferFailure carries the one sentence the user
// sees; std::system_error, std::filesystem::filesystem_error and DecodeError
// (a state file that cannot be read) pass through with their own text. After
// any failure the state on disk is consistent: every change the engine makes
// is preceded by a journal write, so the next pass finishes or rolls back
// whatever was interrupted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"
#include "records/arrival_observation.h"
#include "records/item_state.h"
#include "records/transfer_receipt.h"
#include "records/transfer_summary.h"

namespace larkferry {

// An automatic pass moves an item only once it has looked the same for the
// user's wait; a pass "now" skips the wait but no other check.
enum class PassKind { automatic, now };

// The front's callbacks. Each runs on the thread that called the engine
// operation (the application's worker thread), synchronously, and must not call
// back into the engine. Any of them may be left empty.
struct EngineCallbacks {
  // One line for the activity log, e.g. "Moved report.pdf → …".
  std::function<void(const std::string&)> log{};
  // Bytes of the item in hand, while it is copied and while it is verified.
  std::function<void(const TransferProgress&)> progress{};
  // true when the engine starts transfer work on an item, false when it ends.
  std::function<void(bool)> activity{};
  // Asked before each item of a pass and between the chunks of its copy and
  // of its verifying reads: true stops the pass. The item in hand, when not
  // yet published, stops at its next chunk and stays in Downloads, whole,
  // with nothing of it left on the NAS ("Stopped moving {name}. It stays in
  // Downloads."); once published it finishes, which takes seconds. The
  // remaining items wait. May be asked on any of the engine's threads: keep
  // it to an atomic read.
  std::function<bool()> stopRequested{};
  // The present moment; Instant::now() when empty.
  std::function<Instant()> clock{};
};

struct EngineOptions {
  std::filesystem::path home{};  // the user's home folder
  // Empty selects $XDG_DATA_HOME/Larkferry (~/.local/share/Larkferry).
  std::optional<std::filesystem::path> stateDirectory{};
  // The mounts the engine sees; tests declare ordinary folders shares here.
  MountTable mounts{};
  // The largest rate, in bytes per second, of a transfer's copy and of its
  // verifying reads of the NAS copy, together; none: as fast as they go.
  std::optional<double> rateLimit{};
  // How this front lets the user choose the NAS folder, the end of "Choose
  // your NAS downloads folder …": "in Settings" for the application,
  // "with larkferryctl set-destination PATH" where there is no window.
  std::string chooseFolderHint = "in Settings";
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The watched Downloads folder.
  virtual std::filesystem::path downloads() const = 0;

  // The NAS folder's state and the counts. Takes no lock; writes nothing.
  virtual TransferStatus status() = 0;

  // One pass under the transfer lock: recovery of unfinished transfers, the
  // arrivals, and the move of every ready item. `waitSeconds` is the user's
  // wait, used by automatic passes only.
  virtual TransferSummary run(PassKind kind, double waitSeconds) = 0;

  // Measures and validates `folder` and stores it as the NAS folder, under
  // the lock. Throws the sentence that says why a folder is refused.
  virtual void setDestination(const std::filesystem::path& folder) = 0;

  // Replaces the rate limit of EngineOptions for the passes to come. Throws
  // std::invalid_argument for a rate that is not a positive number.
  virtual void setRateLimit(std::optional<double> bytesPerSecond) = 0;

  // `folder` measured and validated as setDestination would, stored nowhere:
  // for another NAS folder that a rule moves items to. Throws the sentence.
  virtual NASDestination checkedFolder(const std::filesystem::path& folder) = 0;

  // The NAS folder in force, if one is chosen.
  virtual std::optional<NASDestination> destination() = 0;

  // The journal as the file holds it now. Takes no lock.
  virtual TransferJournal journal() = 0;

  // Every visible item of Downloads with what a pass would do with it under
  // `waitSeconds`. Takes no lock; writes nothing.
  virtual std::vector<ItemState> items(double waitSeconds) = 0;
};

// Reads the settings (or migrates them from an earlier release's file), the
// journal and the arrivals, and throws their errors, except for the files
// that are advice, not proof: an unreadable arrivals or retries file is set
// aside as NAME.unreadable and rebuilt, with one log line, and an unreadable
// NAS folder setting leaves no folder chosen (status says so, and
// setDestination replaces the file). Creates nothing else on disk.
std::unique_ptr<Engine> openEngine(EngineOptions options, EngineCallbacks callbacks = {});

// The journal's log as the engine reads it (its format is under
// StateStore::save, engine/state_store.h), after the journal file whose
// bytes have the SHA-256 `journalDigest` (sha256Hex; of the empty text when
// there is no file): whether its header names those bytes, the length of the header and the
// whole records, and the receipt of each whole record in order. Bytes past
// `wholeLength` are an append a kill or a power cut stopped, and are
// ignored. Throws DecodeError for a whole record that does not hold a
// journal of one receipt.
struct JournalLogReading {
  bool follows = false;
  std::size_t wholeLength = 0;
  std::vector<TransferReceipt> receipts;
};
JournalLogReading readJournalLog(std::string_view bytes, std::string_view journalDigest);

// The state folder of `home` when EngineOptions names none:
// $XDG_DATA_HOME/Larkferry, or home/.local/share/Larkferry.
std::filesystem::path defaultStateDirectory(const std::filesystem::path& home);

}  // namespace larkferry
