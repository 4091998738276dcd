// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/activity.h"
#include "engine/cleanup.h"
#include "engine/engine.h"
#include "engine/manifest_reader.h"
#include "engine/publication.h"
#include "engine/recovery.h"
#include "engine/retry_schedule.h"
#include "engine/scan.h"
#include "engine/staged_copy.h"
#include "engine/state_store.h"
#include "engine/step_hooks.h"
#include "engine/stop_request.h"
#include "engine/validation.h"
#include "platform/mount_table.h"
#include "platform/rate_limit.h"
#include "platform/utf8.h"
#include "records/arrival_observation.h"
#include "records/download_rules.h"
#include "records/item.h"
#include "records/nas_destination.h"
#include "records/transfer_failure.h"
#include "records/transfer_receipt.h"
#include "records/transfer_summary.h"

namespace larkferry {

// The transfer engine behind engine/engine.h, and the composition root of
// its units. Fronts (larkferryctl, the application) use engine/engine.h;
// this class is the engine's own, and its tests'.
//
// Each unit is a class of its own, declared under its contract (calling
// sequence, what is on disk after a crash at each step, errors, and whether
// the transfer lock is needed) in its header, and built here from only the
// parts it uses:
//   engine/state_store.h     StateStore: the state files, the lock, flushes
//   engine/validation.h      Validation: Downloads and the NAS folder are
//                            what they claim
//   engine/scan.h            Scanner: identities, the walk, in use
//   engine/manifest_reader.h ManifestReader: what an item holds
//                            (engine/manifest_compare.h: what proves a copy)
//   engine/publication.h     Publisher: the staged payload under its name,
//                            never over one
//   engine/cleanup.h         LocalCleanup: the local item through the
//                            holding area
//   engine/staged_copy.h     StagedCopy: one item copied, verified,
//                            published, cleaned up
//   engine/recovery.h        Recovery: unfinished transfers taken up again
//   engine/pass.h            this class: one pass, the readiness rule, the
//                            status read
//
// Calling sequence: construct (creates nothing on disk), then call the
// operations from one thread. Every step that changes the journal, the state
// files or either side of a transfer needs the transfer lock and asks for its
// proof (a LockHeld, engine/state_store.h); here they are reached only
// through `run` and `setDestination`, which take the lock
// (StateStore::withLock) and reload the files first. A test builds the
// engine with its hooks (StepHooks) and reaches a unit's step through the
// accessors below, inside `store().withLock`.
//
// Failures are exceptions: TransferFailure carries the sentence the user sees;
// errors of the platform (std::system_error, std::filesystem_error) and of
// the JSON reader (DecodeError) pass through with their own text.
//
// Faults: the engine calls the file system directly. Tests reach every call of
// a transfer from outside, by running the command-line front under strace's
// fault injection (an error or a SIGKILL at the K-th call), and the steps in
// between through StepHooks (engine/step_hooks.h).
class DownloadsTransferEngine {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // `home` is the user's home folder (Downloads is downloadsFolder(home)); an absent
  // `stateDirectory` selects $XDG_DATA_HOME/Larkferry (~/.local/share/Larkferry).
  // Reads the settings file (or migrates silently from "state.json") and then
  // the journal and arrivals; throws their errors. Writes nothing. The
  // callbacks run on the thread of the operation that calls them.
  DownloadsTransferEngine(EngineOptions options, EngineCallbacks callbacks, StepHooks hooks = {});
  // The same, with only a log callback.
  DownloadsTransferEngine(std::filesystem::path home,
                          std::optional<std::filesystem::path> stateDirectory = std::nullopt,
                          LogSink log = {}, MountTable mounts = MountTable());

  DownloadsTransferEngine(const DownloadsTransferEngine&) = delete;
  DownloadsTransferEngine& operator=(const DownloadsTransferEngine&) = delete;

  // ---- engine/state_store.h ----------------------------------------------------

  const std::filesystem::path& home() const { return home_; }
  // The watched folder: the user's download folder (see records/downloads_folder.h).
  const std::filesystem::path& downloads() const { return downloads_; }
  const MountTable& mounts() const { return mounts_; }
  // The state files and their copies in memory, as last read or written.
  const StateStore& store() const { return store_; }
  // The same, for a caller that takes the lock (`store().withLock`) to call a
  // step of a unit below: only inside it is there a LockHeld to pass.
  StateStore& store() { return store_; }
  // Reads the journal and the arrivals again (StateStore::reload).
  void reload() { store_.reload(); }

  // The units, for a test or the face that asks one of them directly. The
  // steps of those that change either side take a LockHeld, so they are
  // called inside `store().withLock` or not at all.
  const Validation& validation() const { return validation_; }
  const Scanner& scanner() const { return scanner_; }
  const ManifestReader& reader() const { return reader_; }
  const Publisher& publisher() const { return publisher_; }
  const LocalCleanup& cleanup() const { return cleanup_; }
  const StagedCopy& stagedCopy() const { return copy_; }
  const Recovery& recovery() const { return recovery_; }

  // Measures and validates `folder` and stores it as the NAS folder, under
  // the lock (engine/validation.h).
  void setDestination(const std::filesystem::path& folder);

  // The present moment, by the front's clock.
  Instant now() const { return callbacks_.clock ? callbacks_.clock() : Instant::now(); }

  // ---- engine/pass.h -----------------------------------------------------------

  // `waitSeconds` is the user's wait, for an automatic pass.
  TransferSummary run(PassKind kind, double waitSeconds = kDefaultWait);
  TransferStatus status();
  // The state of one visible item of Downloads under the wait of `kind`, as
  // the next pass would judge it, with `retries` the back-off records as the
  // file holds them (engine/retry_schedule.h). Needs no lock; writes nothing.
  // `rules` decide where it goes; `names`, the names of Downloads in
  // ascending order, show whether an entry beside it names it unfinished.
  ItemState itemState(const std::string& name, Instant now, PassKind kind,
                      double waitSeconds = kDefaultWait, const RetryMap& retries = {},
                      const DownloadRules& rules = DownloadRules(),
                      std::span<const std::string> names = {}) const;

  // The user's wait when none is given: an hour.
  static constexpr double kDefaultWait = 3600;

  // The bucket that a transfer's copy and its reads of NAS files draw from;
  // none without a rate limit. Replaced only between passes.
  RateLimit* rateLimit() const { return rateLimit_.get(); }
  // Throws std::invalid_argument for a rate that is not a positive number.
  void setRateLimit(std::optional<double> bytesPerSecond) {
    rateLimit_ = bytesPerSecond ? std::make_unique<RateLimit>(*bytesPerSecond,
                                                              [this] { return stop_.asked(); })
                                : nullptr;
  }

 private:
  // The quiet period: nothing in an item may have changed for this long.
  static constexpr double kQuietPeriod = 30;
  // The first wait after an item failed; it doubles with each further failure
  // (see engine/retry_schedule.h). The application's check interval.
  static constexpr double kRetryInterval = 15;

  // engine/destinations.h: where the rule's `choice` sends the item `name`,
  // made ready (a subfolder made on the way is the one write, under the
  // lock); `nasFolder` is the NAS folder in force.
  NASDestination ruleTarget(const std::string& name, const RuleChoice& choice,
                            const NASDestination& nasFolder, const LockHeld& lock) const;
  // "Choose your NAS downloads folder …. Local downloads remain …", or why
  // there is none when the settings file could not be read.
  std::string noDestinationMessage() const;

  std::filesystem::path home_;
  MountTable mounts_;
  std::filesystem::path downloads_;
  EngineCallbacks callbacks_;
  StepHooks hooks_;
  std::unique_ptr<RateLimit> rateLimit_;
  // Before the store, whose notices go to the log while it reads the files.
  StopRequest stop_;
  Log log_;
  StateStore store_;
  Activity activity_;
  Validation validation_;
  Scanner scanner_;
  ManifestReader reader_;
  Publisher publisher_;
  StagingEntries staging_;
  LocalCleanup cleanup_;
  StagedCopy copy_;
  Recovery recovery_;
  std::string chooseFolderHint_;  // EngineOptions::chooseFolderHint
};

}  // namespace larkferry
