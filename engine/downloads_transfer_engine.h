#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/flushed_files.h"
#include "engine/retry_schedule.h"
#include "engine/scan.h"
#include "engine/step_hooks.h"
#include "platform/mount_table.h"
#include "records/arrival_observation.h"
#include "records/item.h"
#include "records/json_codec.h"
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
// files or either side of a transfer needs the transfer lock; those steps are
// private and reached only through `run` and `setDestination`, which take the
// lock (`withLock`) and reload the files first. The files are authoritative,
// the public mirrors below are their copies in memory. Tests reach the private
// steps and the step hooks through tests/support/engine_door.h.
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
  const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
  // The watched folder: the user's download folder (see records/downloads_folder.h).
  const std::filesystem::path& downloads() const { return downloads_; }
  std::filesystem::path journalPath() const { return stateDirectory_ / "downloads-transfers.json"; }
  std::filesystem::path arrivalsPath() const { return stateDirectory_ / "downloads-arrivals.json"; }
  std::filesystem::path configurationPath() const {
    return stateDirectory_ / "downloads-transfer-settings.json";
  }
  std::filesystem::path lockPath() const { return stateDirectory_ / "lock"; }
  const MountTable& mounts() const { return mounts_; }

  // Replaces the journal and arrivals mirrors from their files (a missing file
  // leaves its mirror as it is) and checks every receipt. Needs no lock.
  void reload();

  // Runs `body` holding the transfer lock, after a reload. The lock never
  // waits: when another caller, in this process or another, holds it, this
  // throws "Another folder operation is running. ..." without reloading.
  template <class Body>
  auto withLock(Body&& body) -> decltype(body()) {
    const TransferLock lock(*this);
    reload();
    return body();
  }

  // "{label} failed for {path}: {errno text}. The NAS copy and any remaining
  // local files are retained." Call right after the failing system call.
  TransferFailure failure(std::string_view label, const std::filesystem::path& path) const;
  TransferFailure failure(std::string_view label, const std::filesystem::path& path,
                          int error) const;

  // fsync of one file, or of a folder (EINVAL and ENOTSUP from a folder count
  // as success: some file systems cannot flush one). A file this pass flushed
  // and that has not changed since is not flushed again (engine/flushed_files.h).
  void flushFile(const std::filesystem::path& path) const;
  void flushDirectory(const std::filesystem::path& path) const;
  // The same for the file open at `descriptor`, whose fstat taken before the
  // flush is `info`.
  void flushFile(int descriptor, const struct stat& info, const std::filesystem::path& path) const;
  // Called before the engine removes anything of its own from the share: a
  // new file could get a removed one's inode number, and must not pass for
  // a file already flushed.
  void forgetFlushes() const { flushed_.forget(); }

  // ---- engine/validation.h -----------------------------------------------------

  void checkDownloads() const;
  void validate(const NASDestination& destination) const;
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

  TransferSummary run(PassKind kind);
  TransferStatus status();
  // The state of one visible item of Downloads under the wait of `kind`, as
  // the next pass would judge it, with `retries` the back-off records as the
  // file holds them (engine/retry_schedule.h). Needs no lock; writes nothing.
  ItemState itemState(const std::string& name, Instant now, PassKind kind,
                      const RetryMap& retries = {}) const;

  // ---- engine/manifest_reader.h ------------------------------------------------

  ContentManifest manifest(const std::filesystem::path& path) const;
  ContentManifest manifest(const std::filesystem::path& path,
                           const IdentitySnapshot& identities) const;
  // The progress callback, for the readers of engine/manifest_reader.h: it
  // reports the item in hand while a copy or a verification runs.
  bool reportsProgress() const { return static_cast<bool>(callbacks_.progress); }
  void reportProgress(const std::string& name, std::int64_t done, std::int64_t total,
                      TransferStage stage) const {
    if (callbacks_.progress) {
      callbacks_.progress(TransferProgress{name, done, total, stage});
    }
  }

  // ---- Mirrors and settings ----------------------------------------------------

  std::optional<NASDestination> destination;
  // The quiet period: nothing in an item may have changed for this long.
  double quietPeriod = 30;
  // The user's wait, for automatic passes.
  double automaticDelay = 3600;
  // The first wait after an item failed; it doubles with each further failure
  // (see engine/retry_schedule.h). The application's check interval.
  double retryInterval = 15;
  ArrivalMap observations;
  TransferJournal journal;

 private:
  friend struct EngineTestDoor;
  friend class ActivityScope;

  // The flock on the lock file, held for its lifetime.
  class TransferLock {
   public:
    explicit TransferLock(const DownloadsTransferEngine& engine);
    ~TransferLock();
    TransferLock(const TransferLock&) = delete;
    TransferLock& operator=(const TransferLock&) = delete;

   private:
    int descriptor_ = -1;
  };

  // Every function below requires the transfer lock to be held: each is
  // reached only from inside `withLock` (through `run` or `setDestination`).

  // engine/state_store.h. The protected write: `value` as pretty JSON in a
  // temporary file of mode 0600, flushed, renamed over `path`, then the state
  // directory flushed.
  template <class Record>
  void write(const Record& value, const std::filesystem::path& path) {
    writeProtected(encode(value), path);
  }
  // Records `receipt` (replacing the one with its id in place, else appended),
  // keeps active receipts first and the newest 200 terminal ones, and writes
  // the journal. Of a "complete" receipt the journal keeps the item's own
  // entry of `identities` and `contents` only (the caller's copy stays
  // whole). Memory is ahead of the file when the write throws.
  void save(const TransferReceipt& receipt);
  // Nesting counter behind the activity callback: only the outermost begin
  // and end reach it.
  void beginActivity();
  void endActivity();
  void createStateDirectory() const;
  void writeProtected(const std::string& bytes, const std::filesystem::path& path);

  // engine/staged_copy.h
  std::int64_t transfer(const std::string& name, const IdentitySnapshot& identities,
                        const NASDestination& destination);
  // engine/publication.h. With `receipt`, a publication by copy saves it with
  // the mark of PublicationStart before it creates the target, and again with
  // the created entry's identity before it writes into it.
  void publish(const std::filesystem::path& source, const std::filesystem::path& target,
               const ContentManifest& contents, TransferReceipt* receipt = nullptr);
  // `created` is told the target root's identity right after its exclusive
  // create, before anything is written into it or below it.
  void copyExclusiveContents(const std::filesystem::path& source,
                             const std::filesystem::path& target, const ContentManifest& contents,
                             const std::function<void(const CreatedEntry&)>& created = {});
  void flushCopy(const std::filesystem::path& root, const ContentManifest& contents) const;
  void moveExclusive(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // engine/cleanup.h
  std::int64_t finish(TransferReceipt& receipt);
  void restoreHeldIfPossible(TransferReceipt& receipt);
  void cleanStaging(const TransferReceipt& receipt);
  // engine/recovery.h
  void recoverPending(TransferSummary& summary);

  // Something is at `path` (lstat: a link itself counts).
  static bool exists(const std::filesystem::path& path);

  void emit(const std::string& line) const {
    if (callbacks_.log) {
      callbacks_.log(line);
    }
  }

  std::filesystem::path home_;
  std::filesystem::path stateDirectory_;
  MountTable mounts_;
  std::filesystem::path downloads_;
  EngineCallbacks callbacks_;
  StepHooks hooks_;
  // The back-off of the pass in progress, which its recovery consults; set
  // by `run` only, so a recovery called on its own tries everything.
  RetrySchedule* retries_ = nullptr;
  int activityDepth_ = 0;  // begun and not yet ended transfers; never below zero
  // What the pass in progress has flushed; a cache of facts about the disk,
  // hence mutable: the reading operations flush too.
  mutable FlushedFiles flushed_;
  // The journal as last decoded, with the SHA-256 of the bytes it came from:
  // reload() takes it again while the file holds those very bytes. A journal
  // of large folders takes far longer to decode than to hash, and it is
  // reloaded at every pass and every status read, moving or not.
  struct DecodedJournal {
    std::string digest;
    TransferJournal journal;
  };
  std::optional<DecodedJournal> lastDecoded_;
  // Writes the journal at save(), keeping the text of the receipts that did
  // not change.
  JournalWriter journalWriter_;
};

// $XDG_DATA_HOME/Larkferry, or home/.local/share/Larkferry.
std::filesystem::path defaultStateDirectory(const std::filesystem::path& home);

}  // namespace larkferry
