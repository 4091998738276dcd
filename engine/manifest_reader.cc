// SPDX-License-Identifier: GPL-3.0-or-later
// Content manifests read as engine/manifest_reader.h describes.

#include "engine/manifest_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/read_ahead.h"
#include "platform/sha256.h"
#include "platform/task_pool.h"
#include "platform/utf8.h"
#include "records/transfer_failure.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

// One read() of a large file. A local file is read through the page cache,
// whose read-ahead sets the pace whatever the size of a read (1 GiB hashes as
// fast in reads of 128 KiB as of 4 MiB). A NAS file is read with O_DIRECT,
// where one read() is all that is in flight: its chunk is larger, so that a
// share answers with many requests at once, not one round trip per page
// (a move of 1 GiB over sshfs: median 20.7 s with 2 MiB, 18.8 s with 4 MiB,
// 18.5 s with 8 MiB, which would hold twice the memory).
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kServerChunk = 4 << 20;
// Progress moves at every MiB of a file hashed and at its end, as it did when
// files were read one MiB at a time.
constexpr std::int64_t kProgressStep = 1 << 20;
// Reads in flight at once of NAS files, and of local files, and the buffer
// bytes they may hold together: two large NAS files (two chunks each), or many
// smaller ones. Counted apart, the reads of a local item read beside a NAS
// copy take no place from the NAS copy's. Local reads are mostly small files
// in batches (below), so more of them are in flight: enough batches for most
// of the helpers.
constexpr std::size_t kMostNASReads = 32;
constexpr std::size_t kMostLocalReads = 256;
constexpr std::size_t kReadBudget = 4 * kServerChunk;
// A NAS file's open, flush and close are each a round trip to the server on
// a share; the helpers make them for several files at once. Sixteen rather
// than eight: the more flushes are waiting together, the more of them a disk
// answers with one write of its cache (a folder of 10,000 small files on a
// declared share: the staged copy's reads 0.88-0.92 s with eight, 0.71-0.80 s
// with sixteen).
constexpr std::size_t kHelperThreads = 16;
// Small local files (up to the buffer a thread keeps, so nothing is mapped
// for them) go to the helpers in batches of consecutive files, each batch
// read one file after another by one helper: a hand-off and a wake-up a file
// cost more than reading a cached small file does, one a batch does not, and
// the batches spread the opening, reading, hashing and closing over the
// helpers (10,000 files of 16 KiB kept the calling thread busy 0.25 s when it
// read them itself).
constexpr auto kSmallLocalFile = static_cast<std::int64_t>(ReadAhead::kKeptBufferBytes);
constexpr std::size_t kBatchFiles = 32;
constexpr std::int64_t kBatchBytes = 1 << 20;

// The target text of a link exactly as stored: no normalisation, any bytes.
std::string linkText(const fs::path& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
    if (got < 0) {
      throw fs::filesystem_error("Could not read the link", path,
                                 std::error_code(errno, std::generic_category()));
    }
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    text.resize(2 * text.size());
  }
}

// Whether `path` is `folder` or lies below it, by text alone. The engine names
// every entry of the share through the destination's own path, so no system
// call (and no round trip to the server) is needed to tell.
bool liesWithin(const fs::path& path, const std::string& folder) {
  const std::string text = path.lexically_normal().string();
  if (folder == "/") {
    return text.starts_with('/');
  }
  return text.starts_with(folder) && (text.size() == folder.size() || text[folder.size()] == '/');
}

// Whether `path` is a NAS file, to be read around this computer's cache: one
// inside the NAS folder in force, or anywhere else outside Downloads on a
// network mount. The mount table decides, not the setting: a receipt's copy
// in an earlier NAS folder, or any copy read while no folder is loaded, is
// proven from the server too. A mount that cannot be measured counts as a
// share: the flush and the dropped pages cost time, never correctness.
bool readAsTheServerHoldsIt(const ReadContext& context, const fs::path& path) {
  if (context.store.destination() && liesWithin(path, context.store.destination()->path)) {
    return true;
  }
  if (liesWithin(path, context.downloads.lexically_normal().string())) {
    return false;
  }
  try {
    return !context.mounts.mountHolding(path).local;
  } catch (const std::exception&) {
    return true;
  }
}

// readAsTheServerHoldsIt for every entry of the tree at `root` at once, when
// the paths alone tell: all inside the NAS folder, or all inside Downloads
// with the NAS folder nowhere below `root`. Otherwise nothing: each entry
// asks on its own (a mount may lie inside the tree).
std::optional<bool> readAllAsTheServerHoldsThem(const ReadContext& context, const fs::path& root) {
  if (context.store.destination()) {
    if (liesWithin(root, context.store.destination()->path)) {
      return true;
    }
    if (liesWithin(context.store.destination()->path, root.lexically_normal().string())) {
      return std::nullopt;
    }
  }
  if (liesWithin(root, context.downloads.lexically_normal().string())) {
    return false;
  }
  return std::nullopt;
}

// A point of progress: the stop request is asked first, then the front told.
void reportPoint(const ReadContext& context, const TransferProgress& progress) {
  context.stop.stopIfRequested();
  if (context.progress) {
    context.progress(progress);
  }
}

std::size_t chunkFor(bool fromServer) {
  return fromServer ? kServerChunk : kChunk;
}

// Buffer bytes that reading a file of `size` holds (see ReadAhead).
std::size_t bufferCost(std::int64_t size, bool fromServer) {
  if (const std::size_t chunk = chunkFor(fromServer); size >= static_cast<std::int64_t>(chunk)) {
    return 2 * chunk;
  }
  return (static_cast<std::size_t>(size) + 4096) / 4096 * 4096;
}

// Opens the file to digest and proves it is `expected`'s object. A NAS file
// (`fromServer`, see readAsTheServerHoldsIt) may still sit in this computer's
// page cache, written there by our own copy: it is flushed and its pages
// dropped, and it is then read with O_DIRECT where the file system allows, so
// the read fetches what the server holds. Local files are read through the
// cache.
FileDescriptor openForDigest(const ReadContext& context, const fs::path& path,
                             const ItemIdentity& expected, bool fromServer) {
  const std::string name = path.filename().string();
  // O_NONBLOCK keeps the open from waiting for a writer should the entry have
  // been swapped for a FIFO since the snapshot; the identity check below then
  // rejects it.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    throw callFailure("Read file", path);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 ||
      static_cast<std::int64_t>(info.st_dev) != expected.device ||
      static_cast<std::uint64_t>(info.st_ino) != expected.inode) {
    throw TransferFailure(name + " changed while being checked; leaving it local.");
  }
  // A local file keeps O_NONBLOCK, which a read of a regular file does not
  // heed (should one answer EAGAIN after all, ReadAhead drops the flag and
  // reads again). A NAS file asks for O_DIRECT, and F_SETFL, which sets all
  // the status flags a descriptor can change at once, drops O_NONBLOCK in
  // the same call. O_DIRECT is best effort: without it the pages dropped
  // below are read afresh anyway.
  if (fromServer) {
    if (::fcntl(file.get(), F_SETFL, O_DIRECT) != 0 && ::fcntl(file.get(), F_SETFL, 0) != 0) {
      throw callFailure("Read file", path);
    }
    context.store.flushFile(file.get(), info, path);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  if (expected.size > static_cast<std::int64_t>(chunkFor(fromServer))) {
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // read in one call otherwise
  }
  return file;
}

// The name a person knows the entry at `path` by: a staged payload, or an
// item held before its removal, is the item whose receipt names the folder
// it is in.
std::string shownName(const ReadContext& context, const fs::path& path) {
  if (path.filename() == "payload") {
    const std::string folder = path.parent_path().filename().string();
    for (const TransferReceipt& receipt : context.store.journal().receipts) {
      if (receipt.stagingName() == folder || receipt.holdingName() == folder) {
        return receipt.name;
      }
    }
  }
  return path.filename().string();
}

std::string changedDuringVerification(const fs::path& path) {
  return path.filename().string() + " changed during verification; leaving it local.";
}

// Computes manifests, one or several side by side, as the top of this file
// describes. Each manifest is a run of steps at positions 0 (its snapshot),
// 1..n (its entries in key order) and n+1 (the closing snapshot); a failure
// keeps the lowest position's exception.
class ManifestBatch {
 public:
  explicit ManifestBatch(const ReadContext& context) : context_(context) {}

  ~ManifestBatch() {
    // Only when leaving by an exception of the batch itself: every read still
    // running stops at its next chunk and is waited for before its file closes.
    for (const auto& read : reading_) {
      read->cancelled = true;
    }
    pool_.reset();
  }

  ManifestBatch(const ManifestBatch&) = delete;
  ManifestBatch& operator=(const ManifestBatch&) = delete;

  // manifest(path, identities); progress is reported for it when `reported`
  // (and the context has a progress callback).
  // `identities`, when given, must outlive the batch.
  void add(const fs::path& path, const IdentitySnapshot* identities, bool reported) {
    auto run = std::make_unique<Run>();
    run->path = path;
    run->name = shownName(context_, path);
    run->given = identities;
    run->reported = reported && (static_cast<bool>(context_.progress) || context_.stop.askable());
    runs_.push_back(std::move(run));
  }

  // Computes every manifest added. Once the first one has failed, the others
  // are abandoned: a caller looks at the first one first.
  void run() {
    for (;;) {
      if (finishWhatCan()) {
        continue;
      }
      if (Run* run = nextToStep(); run != nullptr) {
        if (!run->started) {
          start(*run);
        } else if (!run->next->second.isRegularFile()) {
          stepOther(*run);
        } else if (const bool fromServer = nextFromServer(*run);
                   roomFor(run->next->second.size, fromServer)) {
          startRead(*run, fromServer);
        } else {
          finishOldestRead();
          continue;  // still its turn
        }
        turn_ = (turn_ + 1) % runs_.size();
        continue;
      }
      if (Run* const run = walking(); run != nullptr && reading_.empty()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return run->walked.load(); });
        continue;
      }
      if (!reading_.empty()) {
        // Nothing more to gather: the last batch goes to a helper while the
        // caller waits for reads before it, or is the caller's own to read.
        if (reading_.front()->batch != batch_) {
          postBatch();
        }
        finishOldestRead();
        continue;
      }
      return;
    }
  }

  // The manifest added as number `index`; rethrows its failure.
  ContentManifest take(std::size_t index) {
    Run& run = *runs_.at(index);
    if (run.failure) {
      std::rethrow_exception(run.failure);
    }
    if (run.abandoned) {
      throw std::logic_error("a manifest was asked for after an earlier one failed");
    }
    return std::move(run.contents);
  }

  ManifestOutcome outcome(std::size_t index) {
    try {
      ContentManifest contents = take(index);
      Run& run = *runs_[index];
      return ManifestOutcome(std::move(contents), run.given != nullptr
                                                      ? std::nullopt
                                                      : std::optional(std::move(run.taken)));
    } catch (...) {
      return ManifestOutcome(std::current_exception());
    }
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Run {
    fs::path path;
    std::string name;
    const IdentitySnapshot* given = nullptr;
    IdentitySnapshot taken;
    const IdentitySnapshot* entries = nullptr;
    IdentitySnapshot::const_iterator next;
    std::size_t position = 0;            // of `next`
    std::optional<bool> fromServer;      // for every entry, when known once for all
    std::optional<bool> nextFromServer;  // for `next`, once asked
    bool started = false;
    bool finished = false;
    bool closing = false;             // its closing walk begun
    std::atomic<bool> walked{false};  // and ended, into:
    IdentitySnapshot closingEntries;
    std::exception_ptr closingFailure;
    bool abandoned = false;
    bool reported = false;
    std::int64_t done = 0;  // bytes reported so far
    std::int64_t total = 0;
    std::size_t reading = 0;  // its reads in flight
    ContentManifest contents;
    std::exception_ptr failure;
    std::size_t failedAt = kNone;

    bool stepsLeft() const {
      if (failure || abandoned) {
        return false;
      }
      return !started || next != entries->end();
    }
  };

  struct FileRead;
  // Small local files read one after another by one thread.
  struct LocalBatch {
    std::vector<FileRead*> files;
    std::atomic<bool> taken{false};
  };

  // One file being read on a helper thread.
  struct FileRead {
    FileRead(Run& owner, std::size_t at) : run(owner), position(at) {}

    Run& run;
    std::size_t position;
    const std::string* key = nullptr;  // in the run's snapshot, which outlives the read
    fs::path path;                     // set by its helper
    ItemIdentity expected;
    bool fromServer = false;
    // Opened and closed by its helper (see startRead).
    std::optional<FileDescriptor> file;
    bool sameByName = true;  // the check by name after its read
    std::size_t cost = 0;
    std::shared_ptr<LocalBatch> batch;  // a small local file's
    std::int64_t reportedBytes = 0;     // of this file

    // A large local file is checked by name once the caller has taken its
    // read, after every report of its progress, as when it was read on the
    // calling thread: what changes the file while it is being reported on is
    // then always found by that check.
    bool checkedByCaller() const { return !fromServer && !batch; }
    std::atomic<bool> cancelled{false};
    // Set by the helper as it goes; the caller waits on changed_ for them.
    std::atomic<std::int64_t> hashed{0};
    std::atomic<bool> finished{false};
    // Written by the helper; read by the caller once `finished`.
    StreamDigest digest;
    std::exception_ptr failure;
  };

  void fail(Run& run, std::size_t position, std::exception_ptr failure) {
    if (position < run.failedAt) {
      run.failure = std::move(failure);
      run.failedAt = position;
    }
    if (&run == runs_.front().get()) {
      for (std::size_t i = 1; i < runs_.size(); ++i) {
        runs_[i]->abandoned = true;
      }
      for (const auto& read : reading_) {
        if (read->run.abandoned) {
          read->cancelled = true;
        }
      }
    }
  }

  // The run whose turn it is, or the next one after it in the order added
  // with a step left to start (whose turn it becomes). The runs take turns,
  // one step each, so that the caller reads a local item's small files while
  // the helpers wait on the NAS for the other's; the turns follow the items
  // alone, never the timing of the reads.
  Run* nextToStep() {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      const std::size_t at = (turn_ + i) % runs_.size();
      if (Run& run = *runs_[at]; !run.finished && run.stepsLeft()) {
        turn_ = at;
        return &run;
      }
    }
    return nullptr;
  }

  // Closes every run whose steps are all done; true when one was closed.
  bool finishWhatCan() {
    for (const auto& owned : runs_) {
      Run& run = *owned;
      if (run.finished || run.stepsLeft() || run.reading > 0) {
        continue;
      }
      if (run.failure || run.abandoned) {
        run.finished = true;
        return true;
      }
      // Every entry was checked on its own; the closing walk catches entries
      // added, removed or replaced anywhere in the tree while it was read.
      // While another manifest is still being read, a helper walks, and the
      // caller goes on with the other (whose own walk may then overlap).
      if (!run.closing) {
        run.closing = true;
        if (othersGoOn(run)) {
          post([this, &run] {
            walkAtTheEnd(run);
            tell();
          });
          return true;
        }
        walkAtTheEnd(run);
      }
      if (!run.walked) {
        continue;
      }
      run.finished = true;
      try {
        if (run.closingFailure) {
          std::rethrow_exception(run.closingFailure);
        }
        if (run.closingEntries != *run.entries) {
          throw TransferFailure(run.name +
                                " changed during verification; no local cleanup was performed.");
        }
      } catch (...) {
        fail(run, run.position, std::current_exception());
      }
      return true;
    }
    return false;
  }

  // Whether a run other than `run` has anything left to do.
  bool othersGoOn(const Run& run) const {
    return std::any_of(runs_.begin(), runs_.end(),
                       [&](const auto& other) { return other.get() != &run && !other->finished; });
  }

  // The snapshot of `run`'s tree once its reads have ended; on the caller or
  // on a helper.
  void walkAtTheEnd(Run& run) noexcept {
    try {
      run.closingEntries = context_.scanner.snapshot(run.path);
    } catch (...) {
      run.closingFailure = std::current_exception();
    }
    run.walked = true;
  }

  // A run whose closing walk a helper is making, if any.
  Run* walking() const {
    for (const auto& run : runs_) {
      if (run->closing && !run->finished && !run->walked) {
        return run.get();
      }
    }
    return nullptr;
  }

  void start(Run& run) {
    run.started = true;
    try {
      if (run.given != nullptr) {
        run.entries = run.given;
      } else {
        run.taken = context_.scanner.snapshot(run.path);
        run.entries = &run.taken;
      }
      run.next = run.entries->begin();
      run.position = 1;
      run.fromServer = readAllAsTheServerHoldsThem(context_, run.path);
      if (run.reported) {
        run.total = sizeOfFiles(*run.entries);
        reportPoint(context_, TransferProgress{run.name, 0, run.total, TransferStage::verifying});
      }
    } catch (...) {
      run.entries = &run.taken;
      run.next = run.taken.end();
      fail(run, 0, std::current_exception());
    }
  }

  fs::path entryPath(const Run& run) const {
    return run.next->first.empty() ? run.path : run.path / run.next->first;
  }

  void advance(Run& run) {
    ++run.next;
    ++run.position;
    run.nextFromServer.reset();
  }

  // A folder or a link: nothing to read.
  void stepOther(Run& run) {
    const auto& [key, entry] = *run.next;
    try {
      ItemContent content;
      if (entry.isDirectory()) {
        content.kind = EntryKind::directory;
      } else {
        content.kind = EntryKind::link;
        content.link = linkText(entryPath(run));
        // The journal holds text only: a link it cannot record is never moved.
        if (!isValidUTF8(content.link)) {
          throw TransferFailure(
              visibleText(entryPath(run).filename().string()) +
              " is a link whose target is not valid UTF-8 and will remain local.");
        }
      }
      run.contents.emplace(key, std::move(content));
    } catch (...) {
      fail(run, run.position, std::current_exception());
    }
    advance(run);
  }

  // Whether the run's next file is read as the server holds it; asked once
  // per entry, however often the entry waits for room.
  bool nextFromServer(Run& run) const {
    if (run.fromServer) {
      return *run.fromServer;
    }
    if (!run.nextFromServer) {
      run.nextFromServer = readAsTheServerHoldsIt(context_, entryPath(run));
    }
    return *run.nextFromServer;
  }

  bool roomFor(std::int64_t size, bool fromServer) const {
    const std::size_t most = fromServer ? kMostNASReads : kMostLocalReads;
    return reading_.empty() || (readingOfKind_[fromServer] < most &&
                                readingCost_ + bufferCost(size, fromServer) <= kReadBudget);
  }

  void startRead(Run& run, bool fromServer) {
    const auto& [key, entry] = *run.next;
    try {
      auto read = std::make_unique<FileRead>(run, run.position);
      read->key = &key;
      read->expected = entry;
      read->fromServer = fromServer;
      read->cost = bufferCost(entry.size, fromServer);
      FileRead* const job = read.get();
      reading_.push_back(std::move(read));
      readingCost_ += job->cost;
      ++readingOfKind_[fromServer];
      ++run.reading;
      // Every file is opened, checked, read, checked again by name and
      // closed by a helper: a NAS file on its own, since on a share each of
      // those steps is a round trip to the server that the helpers overlap
      // for several files; a small local file in a batch with the ones after
      // it. A small NAS file that is all the batch reads has nothing to
      // overlap with: the caller, which would only wait for a helper started
      // for it alone, reads it (as it reads a batch that no helper has
      // taken, see finishOldestRead).
      const bool small = entry.size <= kSmallLocalFile;
      if (fromServer && small && runs_.size() == 1 && run.entries->size() == 1) {
        readAndHash(*job);
      } else if (fromServer || !small) {
        post([this, job] { readAndHash(*job); });
      } else {
        if (!batch_) {
          batch_ = std::make_shared<LocalBatch>();
        }
        batch_->files.push_back(job);
        job->batch = batch_;
        batchBytes_ += entry.size;
        if (batch_->files.size() >= kBatchFiles || batchBytes_ >= kBatchBytes) {
          postBatch();
        }
      }
    } catch (...) {
      fail(run, run.position, std::current_exception());
    }
    advance(run);
  }

  // Hands the small local files gathered so far to the helpers.
  void postBatch() {
    if (!batch_) {
      return;
    }
    post([this, batch = std::exchange(batch_, nullptr)] { readBatch(*batch); });
    batchBytes_ = 0;
  }

  // The helpers start with the first task given them: a manifest that reads
  // nothing on them starts none.
  void post(std::function<void()> task) {
    if (!pool_) {
      pool_ = std::make_unique<TaskPool>(kHelperThreads);
    }
    pool_->post(std::move(task));
  }

  // Reads a batch's files, on a helper or on the caller, whichever comes to
  // it first (the caller does once its oldest read is the batch's first and
  // no helper has taken it: on a busy machine it need not wait for one).
  void readBatch(LocalBatch& batch) noexcept {
    if (batch.taken.exchange(true)) {
      return;
    }
    // Each file is marked finished as it ends, and the caller, who takes
    // them in order, is woken once, at the batch's end: woken for every file,
    // it spent more time waking than the helpers reading.
    const std::vector<FileRead*>& files = batch.files;
    for (std::size_t i = 0; i < files.size(); ++i) {
      readAndHash(*files[i], i + 1 == files.size());  // the caller may free it at once
    }
  }

  // On a helper thread. `wake`: the caller is woken should it wait.
  void readAndHash(FileRead& read, bool wake = true) noexcept {
    try {
      // The path is made here rather than by the caller, whose share of a
      // small file's work is what limits a manifest of many.
      read.path = read.key->empty() ? read.run.path : read.run.path / *read.key;
      // A read the caller no longer looks at (its manifest failed or was
      // abandoned) is not begun.
      if (!read.cancelled) {
        readFile(read);
      }
    } catch (...) {
      read.failure = std::current_exception();
    }
    read.file.reset();
    read.finished = true;
    if (wake) {
      tell();
    }
  }

  // Wakes the caller should it wait for what a helper has just set. Taking
  // mutex_ orders the change before the caller's next look, so that a
  // caller about to wait cannot miss it; only the wake-ups take the lock,
  // not every file.
  void tell() {
    { const std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  void readFile(FileRead& read) {
    read.file.emplace(openForDigest(context_, read.path, read.expected, read.fromServer));
    // Reads of the NAS copy share the transfer's rate limit with its copy.
    RateLimit* const limit = read.fromServer ? context_.rateLimit.get() : nullptr;
    const auto afterChunk = [&](std::int64_t hashed) {
      const std::int64_t before = read.hashed.exchange(hashed);
      const std::int64_t chunkBytes = hashed - before;
      // The caller waits for whole steps of progress, or for the end
      // (told by readAndHash): a smaller part need not wake it.
      if (hashed / kProgressStep != before / kProgressStep) {
        tell();
      }
      if (limit != nullptr) {
        limit->take(chunkBytes);
      }
    };
    // A large file is read a chunk ahead of its hashing by a thread of its
    // own, a local one too, even while the page cache holds it: the copy out
    // of the cache then costs the hashing thread nothing (a cached file of
    // 256 MiB hashed in 173 ms so, at the hash's own pace, and in 189 ms by
    // a thread that copied each chunk out of the cache itself and hashed it).
    read.digest = digestStream(read.file->get(), read.expected.size, chunkFor(read.fromServer),
                               /*memoryFirst=*/false, afterChunk, &read.cancelled);
    if (!read.cancelled && !read.checkedByCaller()) {
      read.sameByName = context_.scanner.identity(read.path) == read.expected;
    }
  }

  // Reports the progress points of `read` up to `hashed` bytes of it: every
  // MiB, and at `end` the file's last byte.
  void report(FileRead& read, std::int64_t hashed, bool end) {
    Run& run = read.run;
    for (;;) {
      const std::int64_t point = (read.reportedBytes / kProgressStep + 1) * kProgressStep;
      std::int64_t reach = point <= hashed ? point : (end ? hashed : read.reportedBytes);
      if (reach <= read.reportedBytes) {
        return;
      }
      run.done += reach - read.reportedBytes;
      read.reportedBytes = reach;
      reportPoint(context_,
                  TransferProgress{run.name, run.done, run.total, TransferStage::verifying});
    }
  }

  // The oldest read in flight of a run that reports progress.
  FileRead* reportingRead() const {
    for (const auto& read : reading_) {
      if (read->run.reported && !read->run.failure && !read->run.abandoned) {
        return read.get();
      }
    }
    return nullptr;
  }

  // Waits for the oldest read in flight, reporting progress meanwhile, and
  // runs its closing steps.
  void finishOldestRead() {
    FileRead& oldest = *reading_.front();
    // The batch being gathered is left to grow, unless the oldest read is
    // in it.
    if (oldest.batch) {
      if (oldest.batch == batch_) {
        batch_.reset();
        batchBytes_ = 0;
      }
      readBatch(*oldest.batch);
    }
    for (;;) {
      FileRead* const shown = reportingRead();
      std::int64_t hashed = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return oldest.finished ||
                 (shown != nullptr &&
                  shown->hashed >= (shown->reportedBytes / kProgressStep + 1) * kProgressStep);
        });
        if (oldest.finished) {
          break;
        }
        hashed = shown->hashed;
      }
      try {
        report(*shown, hashed, false);
      } catch (...) {
        shown->cancelled = true;
        fail(shown->run, shown->position, std::current_exception());
      }
    }

    const std::unique_ptr<FileRead> read = std::move(reading_.front());
    reading_.pop_front();
    readingCost_ -= read->cost;
    --readingOfKind_[read->fromServer];
    Run& run = read->run;
    --run.reading;
    if (run.abandoned || read->position >= run.failedAt) {
      return;  // read only because reads overlap: one at a time, never reached
    }
    try {
      closeRead(*read);
    } catch (...) {
      fail(run, read->position, std::current_exception());
    }
  }

  void closeRead(FileRead& read) {
    if (read.run.reported) {
      report(read, read.failure ? read.hashed.load() : read.digest.count, !read.failure);
    }
    if (read.failure) {
      try {
        std::rethrow_exception(read.failure);
      } catch (const std::system_error& error) {
        throw callFailure("Read file", read.path, error.code().value());
      }
    }
    if (read.digest.count != read.expected.size || !read.sameByName ||
        (read.checkedByCaller() && context_.scanner.identity(read.path) != read.expected)) {
      throw TransferFailure(changedDuringVerification(read.path));
    }
    ItemContent content;
    content.kind = EntryKind::file;
    content.size = read.expected.size;
    content.digest = std::move(read.digest.hex);
    // Keys come in order: each one goes at the end.
    read.run.contents.emplace_hint(read.run.contents.end(), *read.key, std::move(content));
  }

  const ReadContext& context_;
  std::vector<std::unique_ptr<Run>> runs_;
  std::size_t turn_ = 0;  // of runs_, see nextToStep
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<FileRead>> reading_;  // in the order started
  std::size_t readingCost_ = 0;
  std::array<std::size_t, 2> readingOfKind_{};  // [fromServer]
  std::shared_ptr<LocalBatch> batch_;           // small local files not yet handed out
  std::int64_t batchBytes_ = 0;
  std::unique_ptr<TaskPool> pool_;  // after reading_: joined before the files close
};

}  // namespace

std::pair<ManifestOutcome, ManifestOutcome> ManifestReader::sideBySide(
    const fs::path& first, const fs::path& second, const IdentitySnapshot* secondIdentities) const {
  ManifestBatch batch(context_);
  batch.add(first, nullptr, true);
  batch.add(second, secondIdentities, false);
  batch.run();
  return {batch.outcome(0), batch.outcome(1)};
}

namespace {

ContentManifest manifestAlone(const ReadContext& context, const fs::path& path,
                              const IdentitySnapshot* identities) {
  ManifestBatch batch(context);
  batch.add(path, identities, true);
  batch.run();
  return batch.take(0);
}

}  // namespace

ContentManifest ManifestReader::manifest(const fs::path& path) const {
  return manifestAlone(context_, path, nullptr);
}

std::int64_t ManifestReader::equalPrefix(const fs::path& copy, const fs::path& original,
                                         const ItemIdentity& expected,
                                         const std::function<void(std::int64_t)>& compared) const {
  const ItemIdentity copied = context_.scanner.identity(copy);
  if (!copied.isRegularFile()) {
    return 0;
  }
  // Both opened and proven as a verifying read opens them: the copy, a NAS
  // file, flushed and read around this computer's cache.
  const FileDescriptor nasFile = openForDigest(context_, copy, copied, true);
  const FileDescriptor localFile = openForDigest(context_, original, expected, false);
  ReadAhead nasReads(nasFile.get(), copied.size, kServerChunk);
  ReadAhead localReads(localFile.get(), expected.size, kServerChunk);
  RateLimit* const limit = context_.rateLimit.get();
  std::int64_t equal = 0;
  try {
    std::span<const unsigned char> nas = nasReads.next();
    std::span<const unsigned char> local = localReads.next();
    while (!nas.empty() && !local.empty()) {
      const std::size_t length = std::min(nas.size(), local.size());
      const auto differ = std::mismatch(nas.begin(), nas.begin() + length, local.begin()).first;
      equal += differ - nas.begin();
      if (differ != nas.begin() + length) {
        break;
      }
      if (limit != nullptr) {
        limit->take(static_cast<std::int64_t>(length));
      }
      if (compared) {
        compared(equal);
      }
      nas = nas.subspan(length);
      local = local.subspan(length);
      if (nas.empty()) {
        nas = nasReads.next();
      }
      if (local.empty()) {
        local = localReads.next();
      }
    }
  } catch (const std::system_error& error) {
    throw callFailure("Read file", copy, error.code().value());
  }
  return equal;
}

ContentManifest ManifestReader::manifest(const fs::path& path,
                                         const IdentitySnapshot& identities) const {
  return manifestAlone(context_, path, &identities);
}

}  // namespace larkferry
