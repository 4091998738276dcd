#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mount_table.h"
#include "records/arrival_observation.h"
#include "records/item.h"
#include "records/json_codec.h"
#include "records/nas_destination.h"
#include "records/transfer_failure.h"
#include "records/transfer_receipt.h"
#include "records/transfer_summary.h"

namespace larkferry {

class RetrySchedule;

// The one object that does all transfer work: it moves finished items of
// ~/Downloads to a folder on a network share, journaled and verified.
//
// State on disk (the state directory, 0700 when the engine makes it):
//   downloads-transfers.json          the journal of receipts
//   downloads-arrivals.json           when each item was last seen to change
//   downloads-transfer-settings.json  the chosen NAS folder
//   lock                              empty; flock'ed for every locked operation
//   state.json                        an earlier release's file, read once
// Every state file is replaced atomically, left with mode 0600 and flushed
// together with its folder.
//
// Calling sequence: construct (creates nothing on disk), then call the
// operations from one thread. Every operation that changes the journal or the
// destination runs under `withLock`, which reloads the files first; the files
// are authoritative, the members below are mirrors.
//
// Failures are exceptions: TransferFailure carries the sentence the user sees;
// errors of the platform (std::system_error, std::filesystem_error) and of
// the JSON reader (DecodeError) pass through with their own text.
//
// Faults: the engine calls the file system directly. Tests reach every call of
// a transfer from outside, by running the command-line front under strace's
// fault injection (an error or a SIGKILL at the K-th call).
class DownloadsTransferEngine {
 public:
  using LogSink = std::function<void(const std::string&)>;
  using Clock = std::function<Instant()>;
  // Called while an item is copied or verified: item name, bytes done, total.
  using Progress = std::function<void(const std::string&, std::int64_t, std::int64_t)>;

  // `home` is the user's home folder (Downloads is downloadsFolder(home)); an absent
  // `stateDirectory` selects $XDG_DATA_HOME/Larkferry (~/.local/share/Larkferry).
  // Reads the settings file (or migrates silently from "state.json") and then
  // the journal and arrivals; throws their errors. Writes nothing.
  DownloadsTransferEngine(std::filesystem::path home,
                          std::optional<std::filesystem::path> stateDirectory = std::nullopt,
                          LogSink log = {}, MountTable mounts = MountTable());

  DownloadsTransferEngine(const DownloadsTransferEngine&) = delete;
  DownloadsTransferEngine& operator=(const DownloadsTransferEngine&) = delete;

  // ---- State store -------------------------------------------------------

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
  // The watched folder: the user's download folder (see downloads_folder.h).
  const std::filesystem::path& downloads() const { return downloads_; }
  std::filesystem::path journalURL() const { return stateDirectory_ / "downloads-transfers.json"; }
  std::filesystem::path arrivalsURL() const { return stateDirectory_ / "downloads-arrivals.json"; }
  std::filesystem::path configurationURL() const {
    return stateDirectory_ / "downloads-transfer-settings.json";
  }
  std::filesystem::path lockURL() const { return stateDirectory_ / "lock"; }
  const MountTable& mounts() const { return mounts_; }

  // Replaces the journal and arrivals mirrors from their files (a missing file
  // leaves its mirror as it is) and checks every receipt.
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

  // The protected write: `value` as pretty JSON to `url`, atomically, mode
  // 0600, then the file and the state directory flushed.
  template <class Record>
  void write(const Record& value, const std::filesystem::path& url) {
    writeProtected(encode(value), url);
  }

  // Records `receipt` (replacing the one with its id in place, else appended),
  // keeps active receipts first and the newest 200 terminal ones, and writes
  // the journal. Memory is ahead of the file when the write throws.
  void save(const TransferReceipt& receipt);

  // "{label} failed for {path}: {errno text}. The NAS copy and any remaining
  // local files are retained." Call right after the failing system call.
  TransferFailure failure(std::string_view label, const std::filesystem::path& url) const;
  TransferFailure failure(std::string_view label, const std::filesystem::path& url,
                          int error) const;

  // fsync of one file, or of a folder (EINVAL and ENOTSUP from a folder count
  // as success: some file systems cannot flush one).
  void flushFile(const std::filesystem::path& url) const;
  void flushDirectory(const std::filesystem::path& url) const;

  // Nesting counter behind `transferActivity`: only the outermost begin and
  // end reach the callback.
  void beginActivity();
  void endActivity();

  // ---- Validation ---------------------------------------------------------

  // Downloads must be a real folder on a local disk.
  void checkDownloads() const;
  // The destination must be apart from Downloads, reached without links, and
  // still on the very share it was chosen on.
  void validate(const NASDestination& destination) const;
  // Measures and validates `url`, then stores it under the lock.
  void setDestination(const std::filesystem::path& url);
  static bool exists(const std::filesystem::path& url);

  // ---- Scan, identity and in-use test --------------------------------------

  ItemIdentity identity(const std::filesystem::path& url) const;
  IdentitySnapshot snapshot(const std::filesystem::path& url, bool rejectIncomplete = false) const;
  // The walk behind `snapshot`; entries put in `map` before a failure stay.
  void visit(const std::filesystem::path& url, const std::string& key, IdentitySnapshot& map,
             bool rejectIncomplete) const;
  static bool incompleteName(std::string_view name);
  // True when some process has the entry, or anything below a folder, open.
  bool isInUse(const std::filesystem::path& url) const;

  struct CommandResult {
    std::int32_t status = 0;
    std::string output;  // standard output and error, in order, as UTF-8
  };
  // Runs a program with exactly `arguments` (no shell) and waits for it.
  static CommandResult command(const std::string& program,
                               const std::vector<std::string>& arguments);

  // ---- Pass and status ----------------------------------------------------

  TransferSummary run(bool automatic);
  TransferStatus status();

  // ---- Staged copy ---------------------------------------------------------

  // Moves one item; returns the bytes freed locally once it is "complete".
  std::int64_t transfer(const std::string& name, const IdentitySnapshot& identities,
                        const NASDestination& destination);
  // `name`, else "name (2).ext", "name (3).ext", … : the first free in `directory`.
  static std::string targetName(const std::string& name, const std::filesystem::path& directory);

  // ---- Manifest and digests ------------------------------------------------

  ContentManifest manifest(const std::filesystem::path& url,
                           const std::optional<IdentitySnapshot>& identities = std::nullopt) const;
  std::string fileDigest(const std::filesystem::path& url, const ItemIdentity& expected) const;
  std::pair<std::int64_t, std::string> digestDescriptor(int descriptor,
                                                        const std::filesystem::path& url) const;
  static std::optional<std::pair<std::int64_t, std::string>> resourceFork(
      const std::filesystem::path& url);
  static bool matches(const ContentManifest& expected, const ContentManifest& actual);

  // ---- Publication ----------------------------------------------------------

  void publish(const std::filesystem::path& source, const std::filesystem::path& target,
               const ContentManifest& contents);
  void copyExclusiveContents(const std::filesystem::path& source,
                             const std::filesystem::path& target, const ContentManifest& contents);
  void flushCopy(const std::filesystem::path& root, const ContentManifest& contents) const;
  void moveExclusive(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // ---- Local cleanup ----------------------------------------------------------

  std::int64_t finish(TransferReceipt& receipt);
  void restoreHeldIfPossible(TransferReceipt& receipt);
  void cleanStaging(const TransferReceipt& receipt);

  // ---- Recovery -----------------------------------------------------------------

  void recoverPending(TransferSummary& summary);

  // ---- Mirrors, settings and hooks ----------------------------------------------

  std::optional<NASDestination> destination;
  LogSink log;
  Clock clock = [] { return Instant::now(); };
  double quietPeriod = 30;
  double automaticDelay = 3600;
  // The first wait after an item failed; it doubles with each further failure
  // (see engine/retry_schedule.h). The application's check interval.
  double retryInterval = 15;
  // The back-off of the pass in progress, which its recovery consults; set
  // by `run` only, so a recovery called on its own tries everything.
  RetrySchedule* retries = nullptr;
  ArrivalMap observations;
  TransferJournal journal;
  Progress progress;
  // Asked before each item of a pass: true leaves the remaining items waiting
  // (a stop requested by the user lets the item in hand finish).
  std::function<bool()> stopRequested;

  // Optional hooks that replace or follow one step; the application sets none.
  std::function<void(const NASDestination&)> validateOverride;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> copyOverride;
  std::function<bool(const std::filesystem::path&)> inUseOverride;
  std::function<void()> afterCopy;
  std::function<void()> afterCommit;
  std::function<void()> beforeRemoval;
  std::function<void(const std::filesystem::path&)> removeOverride;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&,
                     const ContentManifest&)>
      publicationOverride;

  std::function<void(bool)> transferActivity;

 private:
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

  void createStateDirectory() const;
  void writeProtected(const std::string& bytes, const std::filesystem::path& url);
  void emit(const std::string& line) const {
    if (log) {
      log(line);
    }
  }

  std::filesystem::path home_;
  std::filesystem::path stateDirectory_;
  MountTable mounts_;
  std::filesystem::path downloads_;
  int activityDepth_ = 0;
};

// $XDG_DATA_HOME/Larkferry, or home/.local/share/Larkferry.
std::filesystem::path defaultStateDirectory(const std::filesystem::path& home);

}  // namespace larkferry
