// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The engine's state on disk, the protected write, the transfer lock and the
// flushes (StateStore, engine/state_store.cc).
//
// The state directory ($XDG_DATA_HOME/Larkferry, 0700 when the engine makes
// it) holds:
//   downloads-transfers.json          the journal of receipts
//   downloads-arrivals.json           when each item was last seen to change
//   downloads-transfer-settings.json  the chosen NAS folder
//   downloads-retries.json            the back-off of failing items
//                                     (engine/retry_schedule.h)
//   lock                              empty; flock'ed for every locked operation
//   state.json                        an earlier release's file, read once
//
// Calling sequence: the constructor reads the settings file (or migrates the
// NAS folder silently from "state.json"), then the journal and the arrivals;
// it creates nothing. `reload()` reads the journal and arrivals again.
// `withLock(body)` takes the lock, reloads, and runs `body` with a LockHeld:
// every write below asks for one, so none can happen outside it. The copies
// in memory (`journal()`, `arrivals()`, `destination()`) are those of the
// files as last read or written by this store.
//
// The protected write (`save`, `saveArrivals`, `saveDestination`,
// `saveRetries`, `write`): the new bytes go to a temporary file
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
// local files were removed.". The files that are advice, not proof, never
// stop the engine: an arrivals or retries file that cannot be read is set
// aside as {name}.unreadable (replacing an older one) with one notice and
// read as empty, so that it is rebuilt; a settings file that cannot be read
// leaves no NAS folder chosen (`destinationUnreadable()`) until one is saved. A failed write throws
// std::system_error (or TransferFailure for the mode) and leaves the old
// file in place; the copy in memory is then ahead of the file.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/flushed_files.h"
#include "engine/retry_schedule.h"
#include "platform/mount_table.h"
#include "records/arrival_observation.h"
#include "records/json_codec.h"
#include "records/nas_destination.h"
#include "records/transfer_receipt.h"

namespace larkferry {

class StateStore;

// Proof that the transfer lock is held. Only StateStore::withLock makes one,
// and it lasts as long as the body it is given to: a step that takes a
// `const LockHeld&` cannot be called outside the lock. Every step that
// writes to the state files, Downloads or the share takes one, down to the
// helpers inside the units; tests/lock/check_lock.sh proves that a call
// without it does not compile. (A pointer kept to it past the body is the
// one abuse the type cannot refuse.)
class LockHeld {
 public:
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  friend class StateStore;
  LockHeld() = default;
};

class StateStore {
 public:
  // `downloads` is the watched folder (a receipt's holding folder lies in it);
  // `mounts` is used only to migrate an earlier release's NAS folder;
  // `notice` gets the line that tells of a file set aside. Reads the
  // settings, the journal and the arrivals; throws the journal's errors.
  StateStore(std::filesystem::path directory, std::filesystem::path downloads,
             const MountTable& mounts, std::function<void(const std::string&)> notice = {});

  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path journalPath() const { return directory_ / "downloads-transfers.json"; }
  std::filesystem::path journalLogPath() const { return directory_ / "downloads-transfers.log"; }
  std::filesystem::path arrivalsPath() const { return directory_ / "downloads-arrivals.json"; }
  std::filesystem::path configurationPath() const {
    return directory_ / "downloads-transfer-settings.json";
  }
  std::filesystem::path retriesPath() const { return retriesFile(directory_); }
  std::filesystem::path lockPath() const { return directory_ / "lock"; }

  // Replaces the journal and the arrivals from their files (a missing file
  // leaves its copy as it is) and checks every receipt. Needs no lock.
  void reload();

  // Runs `body(lock)` holding the transfer lock, after a reload. The lock
  // never waits: when another caller, in this process or another, holds it,
  // this throws "Another folder operation is running. ..." without reloading.
  // Not reentrant: a body that calls withLock again is refused the same way.
  // The journal's log is folded into the journal file when the body ends,
  // however it ends (see `save`).
  template <class Body>
  auto withLock(Body&& body) -> decltype(body(std::declval<const LockHeld&>())) {
    const FileLock lock(*this);
    reload();
    const LockHeld held;
    const struct Compaction {
      StateStore& store;
      ~Compaction() { store.compact(); }
    } compaction{*this};
    return body(held);
  }

  const TransferJournal& journal() const { return journal_; }
  const ArrivalMap& arrivals() const { return arrivals_; }
  const std::optional<NASDestination>& destination() const { return destination_; }
  // The settings file was there but could not be read, and no NAS folder
  // has been saved since.
  bool destinationUnreadable() const { return destinationUnreadable_; }
  // The back-off records as the file holds them now (none when it is
  // missing; one that cannot be read is set aside): a pass in another
  // process may be writing them.
  RetryMap readRetries() const;

  // Records `receipt` (replacing the one with its id in place, else
  // appended), keeps active receipts first and the newest 200 terminal ones
  // (and any older abandoned one whose item is still held, or whose staging
  // entry is not known settled: see settleStagingEntry), and makes the change
  // durable with one flush: the receipt is appended to the journal's log as
  // one record and the log is flushed. Of a "complete" receipt the journal
  // keeps the item's own entry of `identities` and `contents` only (the
  // caller's copy stays whole). The copy in memory is ahead of the files
  // when the write throws.
  //
  // The log ("downloads-transfers.log") begins with a line naming the
  // SHA-256 of the journal file's bytes it follows; each record is a line
  // of its length and SHA-256, then a journal of the one receipt, then a
  // line feed. A reader takes the journal file, then every whole record of
  // a log that follows those very bytes, in order, as `save` took them; the
  // first record that is not whole (cut short, or failing its digest) is an
  // append a kill or a power cut stopped, and ends the log: it and anything
  // after it are ignored, and the next append starts where the whole
  // records end. A log that follows other bytes was folded in already.
  // At the end of every locked body that saved, the journal is written
  // whole (the protected write) and the log started again after it.
  void save(const TransferReceipt& receipt, const LockHeld&);
  // The staging entry of the abandoned receipt `id` was found gone, or
  // holding something that is not the engine's own (engine/staging_entries.h):
  // nothing of the receipt's is left on the NAS to look for, and the cap of
  // finished receipts may drop it. Until then an abandoned receipt is the
  // only proof that its entry is the engine's own, and is kept past the cap.
  // Known to this store only (not written): after a restart the next sweep
  // finds it again.
  void settleStagingEntry(const std::string& id) { settledStaging_.insert(id); }
  bool stagingEntrySettled(const std::string& id) const { return settledStaging_.contains(id); }

  // The arrivals, the NAS folder and the back-off records, each written to
  // its file and, for the first two, kept as the copy in memory.
  void saveArrivals(const ArrivalMap& arrivals, const LockHeld&);
  void saveDestination(const NASDestination& destination, const LockHeld&);
  void saveRetries(const RetryMap& records, const LockHeld&);

  // The protected write of any record as pretty JSON to `path`, for a state
  // file of a test's own making.
  template <class Record>
  void write(const Record& value, const std::filesystem::path& path, const LockHeld&) {
    writeProtected(encode(value), path);
  }

  // fsync of one file, or of a folder (EINVAL and ENOTSUP from a folder count
  // as success: some file systems cannot flush one). A file flushed since the
  // last `forgetFlushes` that has not changed since is not flushed again
  // (engine/flushed_files.h). Need no lock: reading steps flush too.
  void flushFile(const std::filesystem::path& path) const;
  // The same for the file open at `descriptor`, whose fstat taken before the
  // flush is `info`.
  void flushFile(int descriptor, const struct stat& info, const std::filesystem::path& path) const;
  void flushDirectory(const std::filesystem::path& path) const;
  // The engine has just renamed to `path` the file whose lstat right before
  // the rename was `before`: a file flushed in that state stays flushed in the
  // state the rename left (engine/flushed_files.h).
  void renamedFlushed(const struct stat& before, const std::filesystem::path& path) const;
  // Called when a pass begins and ends, and before the engine removes
  // anything of its own from the share: a new file could get a removed one's
  // inode number, and must not pass for a file already flushed.
  void forgetFlushes() const { flushed_.forget(); }

 private:
  // The flock on the lock file, held for its lifetime.
  class FileLock {
   public:
    explicit FileLock(const StateStore& store);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

   private:
    int descriptor_ = -1;
  };

  // Makes the state folder and any folder above it that is missing.
  void createDirectory() const;
  // Runs `open`, which answers a descriptor or -1 with errno; when the state
  // folder or one above it is missing, makes it (createDirectory) and runs
  // `open` once more. A folder found is not made again at every write.
  template <class Open>
  int openInDirectory(const Open& open) const;
  void writeProtected(const std::string& bytes, const std::filesystem::path& path);
  // Puts `receipt` into the copy in memory as `save` does, and returns the
  // receipt as kept there.
  const TransferReceipt& record(const TransferReceipt& receipt);
  // Puts the journal in the order `record` keeps (active receipts first,
  // complete ones without their item's listing), when it is not.
  void putJournalInOrder();
  void appendToLog(const TransferReceipt& kept);
  // Writes the journal whole and starts the log again, when the log holds
  // records; a failure leaves both files as they were, still read together.
  void compact() noexcept;
  // Renames the unreadable `file` to {file}.unreadable and tells so: `what`
  // names the file, `consequence` says what its loss costs. Without the lock
  // a pass may have just replaced the file with a good one, which then goes
  // aside too; for these files that costs only a wait or a retry.
  void setAside(const std::filesystem::path& file, const std::string& what,
                const std::string& consequence) const;

  std::filesystem::path directory_;
  std::filesystem::path downloads_;
  TransferJournal journal_;
  // journal_ is in the order `record` keeps: true from its first record until
  // it is read again from the files.
  bool journalInOrder_ = false;
  ArrivalMap arrivals_;
  std::optional<NASDestination> destination_;
  bool destinationUnreadable_ = false;
  std::function<void(const std::string&)> notice_;
  // What has been flushed since the last forgetFlushes; a cache of facts
  // about the disk, hence mutable: the reading operations flush too.
  mutable FlushedFiles flushed_;
  // The abandoned receipts whose staging entry is settled (settleStagingEntry).
  std::set<std::string> settledStaging_;
  // The journal as last decoded, with the SHA-256 of the bytes it came from:
  // reload() takes it again while the file holds those very bytes. A journal
  // of large folders takes far longer to decode than to hash, and it is
  // reloaded at every pass and every status read, moving or not.
  struct DecodedJournal {
    std::string digest;
    TransferJournal journal;
  };
  std::optional<DecodedJournal> lastDecoded_;
  // Writes the journal when it is folded, keeping the text of the receipts
  // that did not change.
  JournalWriter journalWriter_;
  // The SHA-256 of the journal file's bytes as last read or written (of
  // none: of the empty text), and what the log holds after it: whether it
  // follows those bytes, where its whole records end, and how many it has.
  std::string journalDigest_;
  struct LogState {
    bool follows = false;
    std::size_t wholeLength = 0;
    std::size_t records = 0;
  };
  LogState log_;
};

}  // namespace larkferry
