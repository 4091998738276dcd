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
#include "engine/engine.h"
#include "engine/retry_schedule.h"
#include "engine/scan.h"
#include "engine/state_store.h"
#include "engine/step_hooks.h"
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

// The transfer engine behind engine/engine.h: the one object that does all
// transfer work. Fronts (larkferryctl, the application) use engine/engine.h;
// this class is the engine's own, and its tests'.
//
// Each group of members below is one unit of the engine, with its contract
// (calling sequence, what is on disk after a crash at each step, errors, and
// whether the transfer lock is needed) in the header named beside it:
//   engine/state_store.h   construction, the state files, the lock
//   engine/validation.h    Downloads and the NAS folder are what they claim
//   engine/scan.h          identities, the walk, unfinished names, in use
//   engine/pass.h          one pass, the readiness rule, the status read
//   engine/staged_copy.h   one item copied, verified, published, cleaned up
//   engine/manifest_reader.h, engine/manifest_compare.h   what an item holds
//   engine/publication.h   the staged payload under its name, never over one
//   engine/cleanup.h       the local item through the holding area
//   engine/recovery.h      unfinished transfers taken up again
//
// Calling sequence: construct (creates nothing on disk), then call the
// operations from one thread. Every step that changes the journal, the state
// files or either side of a transfer needs the transfer lock, and asks for
// its proof (a LockHeld, engine/state_store.h); those steps are private and
// reached only through `run` and `setDestination`, which take the lock
// (StateStore::withLock) and reload the files first. The state files are
// the store's, and their copies in memory too (`store()`). Tests reach the
// private steps and the step hooks through tests/support/engine_door.h.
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
  // Reads the journal and the arrivals again (StateStore::reload).
  void reload() { store_.reload(); }

  // ---- engine/validation.h -----------------------------------------------------

  void checkDownloads() const;
  void validate(const NASDestination& destination) const;
  // `folder` measured and validated as a NAS folder, stored nowhere; what
  // setDestination stores.
  NASDestination checkedFolder(const std::filesystem::path& folder) const;
  void setDestination(const std::filesystem::path& folder);

  // ---- engine/scan.h -----------------------------------------------------------

  ItemIdentity identity(const std::filesystem::path& path) const;
  IdentitySnapshot snapshot(const std::filesystem::path& path,
                            UnfinishedNames unfinished = UnfinishedNames::allowed) const;
  void visit(const std::filesystem::path& path, const std::string& key, IdentitySnapshot& map,
             UnfinishedNames unfinished) const;
  bool isInUse(const std::filesystem::path& path) const;
  // isInUse for an item that `entries` lists in full: a snapshot of it found
  // just now, whose keys stand for a walk of its own.
  bool isInUse(const std::filesystem::path& path, const IdentitySnapshot& entries) const;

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

  // ---- engine/manifest_reader.h ------------------------------------------------

  ContentManifest manifest(const std::filesystem::path& path) const;
  ContentManifest manifest(const std::filesystem::path& path,
                           const IdentitySnapshot& identities) const;
  // The progress callback, for the readers of engine/manifest_reader.h: it
  // reports the item in hand while a copy or a verification runs.
  // A stop request is heard at the same points: reportProgress throws
  // TransferStopped while a transfer may still stop (engine/stop_request.h).
  bool reportsProgress() const {
    return static_cast<bool>(callbacks_.progress) || static_cast<bool>(callbacks_.stopRequested);
  }
  void reportProgress(const std::string& name, std::int64_t done, std::int64_t total,
                      TransferStage stage) const {
    stopIfRequested();
    if (callbacks_.progress) {
      callbacks_.progress(TransferProgress{name, done, total, stage});
    }
  }

  // ---- engine/stop_request.h ---------------------------------------------------

  // Whether the front asks the pass to stop (EngineCallbacks::stopRequested).
  bool stopRequested() const { return callbacks_.stopRequested && callbacks_.stopRequested(); }
  // Throws TransferStopped for the item in hand when the front asks to stop
  // and a StopWindow is open.
  void stopIfRequested() const;

  // The bucket that a transfer's copy and its reads of NAS files draw from;
  // none without a rate limit. Replaced only between passes.
  RateLimit* rateLimit() const { return rateLimit_.get(); }
  // Throws std::invalid_argument for a rate that is not a positive number.
  void setRateLimit(std::optional<double> bytesPerSecond) {
    rateLimit_ = bytesPerSecond ? std::make_unique<RateLimit>(*bytesPerSecond,
                                                              [this] { return stopRequested(); })
                                : nullptr;
  }

 private:
  friend struct EngineTestDoor;
  friend class StopWindow;

  // The quiet period: nothing in an item may have changed for this long.
  static constexpr double kQuietPeriod = 30;
  // The first wait after an item failed; it doubles with each further failure
  // (see engine/retry_schedule.h). The application's check interval.
  static constexpr double kRetryInterval = 15;

  // Every function below requires the transfer lock to be held: each is
  // reached only from inside `withLock` (through `run` or `setDestination`),
  // and asks for its proof.

  // engine/staged_copy.h
  std::int64_t transfer(const std::string& name, const IdentitySnapshot& identities,
                        const NASDestination& destination, const LockHeld& lock);
  // engine/publication.h. With `receipt`, a publication by copy saves it with
  // the mark of PublicationStart before it creates the target, and again with
  // the created entry's identity before it writes into it.
  void publish(const std::filesystem::path& source, const std::filesystem::path& target,
               const ContentManifest& contents, const LockHeld& lock,
               TransferReceipt* receipt = nullptr);
  // `created` is told the target root's identity right after its exclusive
  // create, before anything is written into it or below it.
  void copyExclusiveContents(const std::filesystem::path& source,
                             const std::filesystem::path& target, const ContentManifest& contents,
                             const LockHeld& lock,
                             const std::function<void(const CreatedEntry&)>& created = {});
  void flushCopy(const std::filesystem::path& root, const ContentManifest& contents) const;
  void moveExclusive(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // engine/destinations.h: where the rule's `choice` sends the item `name`,
  // made ready; `nasFolder` is the NAS folder in force.
  NASDestination ruleTarget(const std::string& name, const RuleChoice& choice,
                            const NASDestination& nasFolder) const;
  // engine/cleanup.h
  std::int64_t finish(TransferReceipt& receipt, const LockHeld& lock);
  void restoreHeldIfPossible(TransferReceipt& receipt, const LockHeld& lock);
  void cleanStaging(const TransferReceipt& receipt, const LockHeld& lock);
  // engine/recovery.h
  void recoverPending(TransferSummary& summary, const LockHeld& lock);

  // Every line leaves with its names made visible (platform/utf8.h): a name
  // never starts a line of its own in a front's log.
  void emit(const std::string& line) const {
    if (callbacks_.log) {
      callbacks_.log(visibleText(line));
    }
  }
  // "Choose your NAS downloads folder …. Local downloads remain …", or why
  // there is none when the settings file could not be read.
  std::string noDestinationMessage() const;

  std::filesystem::path home_;
  MountTable mounts_;
  std::filesystem::path downloads_;
  EngineCallbacks callbacks_;
  StepHooks hooks_;
  StateStore store_;
  Activity activity_;
  std::unique_ptr<RateLimit> rateLimit_;
  // The item in hand while it may still stop (StopWindow), else empty.
  mutable std::optional<std::string> stoppable_;
  // The back-off of the pass in progress, which its recovery consults; set
  // by `run` only, so a recovery called on its own tries everything.
  RetrySchedule* retries_ = nullptr;
  // The setting of the pass in progress (records/user_settings.h): a
  // numbered re-download identical to what is on the NAS is removed locally.
  bool removesIdenticalRedownloads_ = true;
  std::string chooseFolderHint_;  // EngineOptions::chooseFolderHint
};

}  // namespace larkferry
