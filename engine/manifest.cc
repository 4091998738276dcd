// Content manifests: every entry of an item with its kind, size, SHA-256 and
// link text, read so that the result describes the very objects a transfer
// pass saw; and the comparison that every removal decision rests on.
//
// How a manifest is read. The calling thread walks the entries in key order
// and does every step that touches the file system by name or changes
// anything: it opens a file, checks that it is the snapshot's object, flushes
// and drops a NAS file's cached pages, and after the read checks the file
// once more and closes it. Only read() and the hashing run on helper threads:
// while the caller opens the next files, up to kMostReads files (within
// kReadBudget bytes of buffers) are being read, a large one a chunk ahead of
// its hashing. The caller takes the finished reads in key order, so every
// check happens in the order of a one-file-at-a-time reading and the first
// failure in that order is the one reported; the steps the caller makes, and
// their order, depend on the items only, never on how fast a read went.

#include "engine/manifest.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/read_ahead.h"
#include "platform/task_pool.h"
#include "platform/utf8.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

// One read() of a large file. Large enough that a share answers it with many
// requests in flight, not one round trip per page.
constexpr std::size_t kChunk = 2 << 20;
// Progress moves at every MiB of a file hashed and at its end, as it did when
// files were read one MiB at a time.
constexpr std::int64_t kProgressStep = 1 << 20;
// Reads in flight at once, and the buffer bytes they may hold together: two
// large files (two chunks each), or many small ones.
constexpr std::size_t kMostReads = 16;
constexpr std::size_t kReadBudget = 4 * kChunk;
constexpr std::size_t kHelperThreads = 4;

// Closes the descriptor on every path out of a digest.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return descriptor_; }
  void reset() {
    if (descriptor_ >= 0) {
      ::close(std::exchange(descriptor_, -1));
    }
  }

 private:
  int descriptor_;
};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void throwDigestError() {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  throw std::runtime_error(std::string("SHA-256 could not be computed: ") + text);
}

// Fetched once: initialising with EVP_sha256() would look the implementation
// up again for every file.
const EVP_MD* sha256() {
  static const EVP_MD* const digest = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return digest;
}

std::string lowerHex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * static_cast<std::size_t>(length), '\0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The target text of a link exactly as stored: no normalisation, any bytes.
std::string linkText(const fs::path& url) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(url.c_str(), text.data(), text.size());
    if (got < 0) {
      throw fs::filesystem_error("Could not read the link", url,
                                 std::error_code(errno, std::generic_category()));
    }
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    text.resize(2 * text.size());
  }
}

// Whether `url` is `folder` or lies below it, by text alone. The engine names
// every entry of the share through the destination's own path, so no system
// call (and no round trip to the server) is needed to tell.
bool liesWithin(const fs::path& url, const std::string& folder) {
  const std::string path = url.lexically_normal().string();
  if (folder == "/") {
    return path.starts_with('/');
  }
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The last component of a manifest key begins with "._": the AppleDouble
// companion files some shares show beside every file.
bool isAppleDoubleKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return key.compare(start, 2, "._") == 0;
}

// Whether `url` is a NAS file, to be read around this computer's cache: one
// inside the NAS folder in force, or anywhere else outside Downloads on a
// network mount. The mount table decides, not the setting: a receipt's copy
// in an earlier NAS folder, or any copy read while no folder is loaded, is
// proven from the server too. A mount that cannot be measured counts as a
// share: the flush and the dropped pages cost time, never correctness.
bool readAsTheServerHoldsIt(const DownloadsTransferEngine& engine, const fs::path& url) {
  if (engine.destination && liesWithin(url, engine.destination->path)) {
    return true;
  }
  if (liesWithin(url, engine.downloads().lexically_normal().string())) {
    return false;
  }
  try {
    return !engine.mounts().mountHolding(url).local;
  } catch (const std::exception&) {
    return true;
  }
}

// Buffer bytes that reading a file of `size` holds (see ReadAhead).
std::size_t bufferCost(std::int64_t size) {
  if (size >= static_cast<std::int64_t>(kChunk)) {
    return 2 * kChunk;
  }
  return (static_cast<std::size_t>(size) + 4096) / 4096 * 4096;
}

struct StreamDigest {
  std::int64_t count = 0;
  std::string hex;
};

// SHA-256 of everything `descriptor` yields from its offset on. `afterChunk`
// gets the bytes hashed so far after every chunk; once `cancelled` is set the
// reading stops early and the result means nothing. Throws std::system_error
// for a failed read, std::runtime_error when OpenSSL fails.
StreamDigest hashStream(int descriptor, std::int64_t sizeHint,
                        const std::function<void(std::int64_t)>& afterChunk,
                        const std::atomic<bool>* cancelled) {
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1) {
    throwDigestError();
  }
  ReadAhead reader(descriptor, sizeHint, kChunk);
  StreamDigest result;
  while (cancelled == nullptr || !cancelled->load(std::memory_order_relaxed)) {
    const std::span<const unsigned char> chunk = reader.next();
    if (chunk.empty()) {
      break;
    }
    if (EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1) {
      throwDigestError();
    }
    result.count += static_cast<std::int64_t>(chunk.size());
    if (afterChunk) {
      afterChunk(result.count);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throwDigestError();
  }
  result.hex = lowerHex(digest, length);
  return result;
}

// Opens the file to digest and proves it is `expected`'s object. A NAS file
// (readAsTheServerHoldsIt) may still sit in this computer's page cache, written
// there by our own copy: it is flushed and its pages dropped, and it is then
// read with O_DIRECT where the file system allows, so the read fetches what
// the server holds. Local files are read through the cache.
Descriptor openForDigest(const DownloadsTransferEngine& engine, const fs::path& url,
                         const ItemIdentity& expected) {
  const std::string name = url.filename().string();
  // O_NONBLOCK keeps the open from waiting for a writer should the entry have
  // been swapped for a FIFO since the snapshot; the identity check below then
  // rejects it, and the flag is dropped before reading.
  Descriptor file(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    throw engine.failure("Read file", url);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 ||
      static_cast<std::int64_t>(info.st_dev) != expected.device ||
      static_cast<std::uint64_t>(info.st_ino) != expected.inode) {
    throw TransferFailure(name + " changed while being checked; leaving it local.");
  }
  const int statusFlags = ::fcntl(file.get(), F_GETFL);
  if (statusFlags < 0 || ::fcntl(file.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
    throw engine.failure("Read file", url);
  }
  if (readAsTheServerHoldsIt(engine, url)) {
    if (::fsync(file.get()) != 0) {
      throw engine.failure("Flush verified file", url);
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
    // Best effort: without O_DIRECT the dropped pages are read afresh anyway.
    ::fcntl(file.get(), F_SETFL, (statusFlags & ~O_NONBLOCK) | O_DIRECT);
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

std::string changedDuringVerification(const fs::path& url) {
  return url.filename().string() + " changed during verification; leaving it local.";
}

// Computes manifests, one or several side by side, as the top of this file
// describes. Each manifest is a run of steps at positions 0 (its snapshot),
// 1..n (its entries in key order) and n+1 (the closing snapshot); a failure
// keeps the lowest position's exception.
class ManifestBatch {
 public:
  explicit ManifestBatch(const DownloadsTransferEngine& engine) : engine_(engine) {}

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

  // manifest(url, identities); progress is reported for it when `reported`
  // (and the engine has a progress callback).
  // `identities`, when given, must outlive the batch.
  void add(const fs::path& url, const IdentitySnapshot* identities, bool reported) {
    auto run = std::make_unique<Run>();
    run->url = url;
    run->name = url.filename().string();
    run->given = identities;
    run->reported = reported && static_cast<bool>(engine_.progress);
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
        } else if (roomFor(run->next->second.size)) {
          startRead(*run);
        } else {
          finishOldestRead();
        }
        continue;
      }
      if (!reading_.empty()) {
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
      return ManifestOutcome(take(index));
    } catch (...) {
      return ManifestOutcome(std::current_exception());
    }
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Run {
    fs::path url;
    std::string name;
    const IdentitySnapshot* given = nullptr;
    IdentitySnapshot taken;
    const IdentitySnapshot* entries = nullptr;
    IdentitySnapshot::const_iterator next;
    std::size_t position = 0;  // of `next`
    bool started = false;
    bool finished = false;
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

  // One file being read on a helper thread.
  struct FileRead {
    FileRead(Run& owner, std::size_t at, Descriptor descriptor)
        : run(owner), position(at), file(std::move(descriptor)) {}

    Run& run;
    std::size_t position;
    std::string key;
    fs::path url;
    ItemIdentity expected;
    std::optional<std::pair<std::int64_t, std::string>> fork;
    Descriptor file;
    std::size_t cost = 0;
    std::int64_t reportedBytes = 0;  // of this file
    std::atomic<bool> cancelled{false};
    // Written by the helper; read by the caller once `finished`.
    std::int64_t hashed = 0;  // guarded by mutex_
    bool finished = false;    // guarded by mutex_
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

  // The first run, in the order added, with a step left to start.
  Run* nextToStep() {
    for (const auto& run : runs_) {
      if (!run->finished && run->stepsLeft()) {
        return run.get();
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
      run.finished = true;
      if (run.failure || run.abandoned) {
        return true;
      }
      // Every entry was checked on its own; this catches entries added,
      // removed or replaced anywhere in the tree while it was read.
      try {
        if (engine_.snapshot(run.url) != *run.entries) {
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

  void start(Run& run) {
    run.started = true;
    try {
      if (run.given != nullptr) {
        run.entries = run.given;
      } else {
        run.taken = engine_.snapshot(run.url);
        run.entries = &run.taken;
      }
      run.next = run.entries->begin();
      run.position = 1;
      if (run.reported) {
        for (const auto& [key, entry] : *run.entries) {
          if (entry.isRegularFile()) {
            run.total += entry.size;
          }
        }
        engine_.progress(run.name, 0, run.total);
      }
    } catch (...) {
      run.entries = &run.taken;
      run.next = run.taken.end();
      fail(run, 0, std::current_exception());
    }
  }

  fs::path entryURL(const Run& run) const {
    return run.next->first.empty() ? run.url : run.url / run.next->first;
  }

  void advance(Run& run) {
    ++run.next;
    ++run.position;
  }

  // A folder or a link: nothing to read.
  void stepOther(Run& run) {
    const auto& [key, entry] = *run.next;
    try {
      ItemContent content;
      if (entry.isDirectory()) {
        content.kind = "directory";
      } else {
        content.kind = "link";
        content.link = linkText(entryURL(run));
        // The journal holds text only: a link it cannot record is never moved.
        if (!isValidUTF8(content.link)) {
          throw TransferFailure(
              validUTF8(entryURL(run).filename().string()) +
              " is a link whose target is not valid UTF-8 and will remain local.");
        }
      }
      run.contents.emplace(key, std::move(content));
    } catch (...) {
      fail(run, run.position, std::current_exception());
    }
    advance(run);
  }

  bool roomFor(std::int64_t size) const {
    return reading_.empty() ||
           (reading_.size() < kMostReads && readingCost_ + bufferCost(size) <= kReadBudget);
  }

  void startRead(Run& run) {
    const auto& [key, entry] = *run.next;
    const fs::path url = entryURL(run);
    try {
      auto fork = DownloadsTransferEngine::resourceFork(url);
      auto read = std::make_unique<FileRead>(run, run.position, openForDigest(engine_, url, entry));
      read->key = key;
      read->url = url;
      read->expected = entry;
      read->fork = std::move(fork);
      read->cost = bufferCost(entry.size);
      if (!pool_) {
        pool_ = std::make_unique<TaskPool>(kHelperThreads);
      }
      FileRead* const job = read.get();
      reading_.push_back(std::move(read));
      readingCost_ += job->cost;
      ++run.reading;
      pool_->post([this, job] { readAndHash(*job); });
    } catch (...) {
      fail(run, run.position, std::current_exception());
    }
    advance(run);
  }

  // On a helper thread.
  void readAndHash(FileRead& read) noexcept {
    try {
      read.digest = hashStream(
          read.file.get(), read.expected.size,
          [&](std::int64_t hashed) {
            {
              const std::lock_guard lock(mutex_);
              read.hashed = hashed;
            }
            changed_.notify_all();
          },
          &read.cancelled);
    } catch (...) {
      read.failure = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      read.finished = true;
    }
    changed_.notify_all();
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
      engine_.progress(run.name, run.done, run.total);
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
      report(read, read.failure ? read.hashed : read.digest.count, !read.failure);
    }
    if (read.failure) {
      try {
        std::rethrow_exception(read.failure);
      } catch (const std::system_error& error) {
        throw engine_.failure("Read file", read.url, error.code().value());
      }
    }
    if (read.digest.count != read.expected.size || engine_.identity(read.url) != read.expected) {
      throw TransferFailure(changedDuringVerification(read.url));
    }
    read.file.reset();
    ItemContent content;
    content.kind = "file";
    content.size = read.expected.size;
    content.digest = std::move(read.digest.hex);
    if (read.fork) {
      content.resourceForkSize = read.fork->first;
      content.resourceForkDigest = read.fork->second;
    }
    read.run.contents.emplace(read.key, std::move(content));
  }

  const DownloadsTransferEngine& engine_;
  std::vector<std::unique_ptr<Run>> runs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<FileRead>> reading_;  // in the order started
  std::size_t readingCost_ = 0;
  std::unique_ptr<TaskPool> pool_;  // after reading_: joined before the files close
};

}  // namespace

std::pair<ManifestOutcome, ManifestOutcome> manifestsSideBySide(
    const DownloadsTransferEngine& engine, const fs::path& first, const fs::path& second) {
  ManifestBatch batch(engine);
  batch.add(first, nullptr, true);
  batch.add(second, nullptr, false);
  batch.run();
  return {batch.outcome(0), batch.outcome(1)};
}

ContentManifest DownloadsTransferEngine::manifest(
    const fs::path& url, const std::optional<IdentitySnapshot>& identities) const {
  ManifestBatch batch(*this);
  batch.add(url, identities ? &*identities : nullptr, true);
  batch.run();
  return batch.take(0);
}

std::string DownloadsTransferEngine::fileDigest(const fs::path& url,
                                                const ItemIdentity& expected) const {
  const Descriptor file = openForDigest(*this, url, expected);
  const auto [size, digest] = digestDescriptor(file.get(), url);
  if (size != expected.size || identity(url) != expected) {
    throw TransferFailure(changedDuringVerification(url));
  }
  return digest;
}

std::pair<std::int64_t, std::string> DownloadsTransferEngine::digestDescriptor(
    int descriptor, const fs::path& url) const {
  struct stat info {};
  const std::int64_t sizeHint = ::fstat(descriptor, &info) == 0 ? info.st_size : 0;
  try {
    StreamDigest result = hashStream(descriptor, sizeHint, nullptr, nullptr);
    return {result.count, std::move(result.hex)};
  } catch (const std::system_error& error) {
    throw failure("Read file", url, error.code().value());
  }
}

std::optional<std::pair<std::int64_t, std::string>> DownloadsTransferEngine::resourceFork(
    const fs::path& /*url*/) {
  // Linux file systems have no resource forks (extended attributes are
  // carried by the copy as they are); the record fields stay for the format.
  return std::nullopt;
}

bool DownloadsTransferEngine::matches(const ContentManifest& expected,
                                      const ContentManifest& actual) {
  // One walk over both sorted maps. An entry of `actual` that does not meet
  // the next expected key is either an extra "._" companion, which is
  // forgiven, or a mismatch; an expected key that was skipped over is never
  // met again, so the walk ends short of the end of `expected`.
  auto wanted = expected.begin();
  for (const auto& [key, content] : actual) {
    if (wanted != expected.end() && wanted->first == key) {
      if (!(wanted->second == content)) {
        return false;
      }
      ++wanted;
    } else if (!isAppleDoubleKey(key)) {
      return false;
    }
  }
  return wanted == expected.end();
}

}  // namespace larkferry
