// The engine object as a whole: construction, the state files, the protected
// write, the transfer lock and the activity counter (engine/state_store.h).

#include "engine/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <system_error>

#include "engine/downloads_transfer_engine.h"
#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/sha256.h"
#include "platform/utf8.h"
#include "records/downloads_folder.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptTerminalReceipts = 200;

// Drops every entry of `map` but the item's own, under the empty key.
template <class Map>
void keepOnlyTheItemsOwnEntry(Map& map) {
  if (map.size() <= 1) {
    return;
  }
  auto own = map.extract("");
  map.clear();
  if (!own.empty()) {
    map.insert(std::move(own));
  }
}

// A "complete" transfer is never acted on again, and nothing reads the
// listing of its item: its receipt keeps the item's own entry of each map,
// which is all that a valid receipt must hold. Kept whole, every folder moved
// left its snapshot and manifest behind (4.5 MB for 10,000 files), and 200 of
// them made a journal of some 900 MB, written again at every save and read
// at every pass. An abandoned receipt stays whole: what it left behind may
// still be looked for.
void forgetTheListingOfACompleteItem(TransferReceipt& receipt) {
  if (receipt.phase == phase::complete) {
    keepOnlyTheItemsOwnEntry(receipt.identities);
    keepOnlyTheItemsOwnEntry(receipt.contents);
  }
}

std::system_error systemError(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

// Names tried for a state file's temporary file before giving up. Two
// passes never write at once (the transfer lock), so a taken name is a
// leftover of a crash, one in 57 billion; a folder that answers every name
// with EEXIST is broken, and the pass says so now rather than after the
// 238,328 names mkostemp would try.
constexpr int kTemporaryNameAttempts = 100;

// Creates `.<name>.XXXXXX` beside `url`, the X's six random letters or
// digits; on success `temporary` is its path. Returns the descriptor, or -1
// with errno set.
int createTemporaryBeside(const fs::path& url, std::string& temporary) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string stem = (url.parent_path() / ("." + url.filename().string() + ".")).string();
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    unsigned char random[6];
    if (const ssize_t got = ::getrandom(random, sizeof random, 0);
        got != static_cast<ssize_t>(sizeof random)) {
      errno = got < 0 ? errno : EIO;
      return -1;
    }
    temporary = stem;
    for (const unsigned char byte : random) {
      temporary += kLetters[byte % kLetters.size()];
    }
    const int descriptor =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0 || errno != EEXIST) {
      return descriptor;
    }
  }
  errno = EEXIST;
  return -1;
}

std::string readWholeFile(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    throw systemError(error, "Could not open " + path.string());
  }
  // Read straight into the text, sized by the file with a byte to spare for
  // the read that finds the end (a journal may be tens of megabytes); a file
  // that grows meanwhile is read on to its end.
  struct stat info {};
  const std::size_t expected = ::fstat(descriptor, &info) == 0 && info.st_size > 0
                                   ? static_cast<std::size_t>(info.st_size)
                                   : 0;
  std::string bytes(std::max<std::size_t>(expected + 1, 4096), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      bytes.resize(2 * bytes.size());
    }
    const ssize_t got = ::read(descriptor, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(descriptor);
      throw systemError(error, "Could not read " + path.string());
    }
    if (got == 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
  }
  ::close(descriptor);
  bytes.resize(used);
  return bytes;
}

template <class Record>
Record readRecordFile(const fs::path& path) {
  const std::string bytes = readWholeFile(path);
  try {
    return decode<Record>(bytes);
  } catch (const DecodeError& error) {
    throw DecodeError(path.string() + " could not be read. " + error.what());
  }
}

void writeAll(int descriptor, const std::string& bytes, const fs::path& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      throw systemError(error, "Could not write " + path.string());
    }
    written += static_cast<std::size_t>(put);
  }
}

// The NAS folder an earlier release recorded: folders.Downloads.target.
std::optional<std::string> oldTarget(const fs::path& stateFile) {
  try {
    const auto state = parseJson(readWholeFile(stateFile));
    if (!state.is_object() || !state.contains("folders") || !state["folders"].is_object()) {
      return std::nullopt;
    }
    const auto& folders = state["folders"];
    for (const auto& [name, folder] : folders.items()) {
      if (!folder.is_object()) {
        return std::nullopt;
      }
    }
    if (!folders.contains("Downloads")) {
      return std::nullopt;
    }
    const auto& downloads = folders["Downloads"];
    if (!downloads.contains("target") || !downloads["target"].is_string()) {
      return std::nullopt;
    }
    return downloads["target"].get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Instant Instant::now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return fromUnixSeconds(std::chrono::duration<double>(sinceEpoch).count());
}

fs::path defaultStateDirectory(const fs::path& home) {
  // XDG_DATA_HOME belongs to the user whose home it is; an engine pointed at
  // another home keeps its state inside that home.
  const char* userHome = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && fs::path(dataHome).is_absolute() && userHome != nullptr &&
      standardizedPath(userHome) == standardizedPath(home)) {
    return fs::path(dataHome) / "Larkferry";
  }
  return home / ".local" / "share" / "Larkferry";
}

DownloadsTransferEngine::DownloadsTransferEngine(fs::path home,
                                                 std::optional<fs::path> stateDirectory,
                                                 LogSink logSink, MountTable mountTable)
    : DownloadsTransferEngine(
          EngineOptions{std::move(home), std::move(stateDirectory), std::move(mountTable)},
          EngineCallbacks{.log = std::move(logSink)}) {}

DownloadsTransferEngine::DownloadsTransferEngine(EngineOptions options, EngineCallbacks callbacks,
                                                 StepHooks hooks)
    : home_(std::move(options.home)),
      stateDirectory_(options.stateDirectory ? std::move(*options.stateDirectory)
                                             : defaultStateDirectory(home_)),
      mounts_(std::move(options.mounts)),
      downloads_(downloadsFolder(home_)),
      callbacks_(std::move(callbacks)),
      hooks_(std::move(hooks)) {
  if (existsFollowingLinks(configurationPath())) {
    destination = readRecordFile<NASDestination>(configurationPath());
  } else if (const auto target = oldTarget(stateDirectory_ / "state.json")) {
    try {
      destination = NASDestination::inspect(*target, mounts_);
    } catch (const std::exception&) {
      // An old folder that is no longer a share is simply forgotten.
    }
  }
  reload();
}

void DownloadsTransferEngine::reload() {
  if (existsFollowingLinks(journalPath())) {
    try {
      const std::string bytes = readWholeFile(journalPath());
      std::string digest = sha256Hex(bytes);
      if (lastDecoded_ && lastDecoded_->digest == digest) {
        if (journal != lastDecoded_->journal) {  // comparing allocates nothing
          journal = lastDecoded_->journal;
        }
      } else {
        lastDecoded_.reset();
        journal = decode<TransferJournal>(bytes);
        lastDecoded_ = DecodedJournal{std::move(digest), journal};
      }
    } catch (const std::exception&) {
      throw TransferFailure(
          "The transfer journal could not be read. Local files have not been "
          "removed. Keep " +
          journalPath().string() + " intact.");
    }
  }
  if (existsFollowingLinks(arrivalsPath())) {
    observations = readRecordFile<ArrivalMap>(arrivalsPath());
  }
  for (const auto& receipt : journal.receipts) {
    if (!receipt.isValid()) {
      throw TransferFailure(
          "The transfer journal contains an invalid entry. No local files were removed.");
    }
  }
}

void DownloadsTransferEngine::createStateDirectory() const {
  // Folder by folder, so that each one this creates gets 0700 and an existing
  // one keeps its permissions. A folder made here is flushed into its parent
  // before anything is written in it: a journal write is durable only when
  // the folder that holds it is.
  fs::path built;
  for (const auto& component : stateDirectory_) {
    built /= component;
    if (::mkdir(built.c_str(), 0700) == 0) {
      flushDirectory(built.parent_path());
      continue;
    }
    const int error = errno;
    if (error == EEXIST && fs::is_directory(built)) {
      continue;
    }
    throw fs::filesystem_error(
        "Could not create the state folder", built,
        std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
  }
}

DownloadsTransferEngine::TransferLock::TransferLock(const DownloadsTransferEngine& engine) {
  engine.createStateDirectory();
  descriptor_ = ::open(engine.lockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor_ < 0) {
    throw engine.failure("Open transfer lock", engine.lockPath());
  }
  if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
    ::close(descriptor_);
    throw TransferFailure("Another folder operation is running. Downloads will be retried later.");
  }
}

DownloadsTransferEngine::TransferLock::~TransferLock() {
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
}

void DownloadsTransferEngine::writeProtected(const std::string& bytes, const fs::path& url) {
  createStateDirectory();
  // The new contents reach the disk under a temporary name first, so the file
  // holds either all of the old contents or all of the new ones, even after a
  // power cut.
  std::string temporary;
  const int descriptor = createTemporaryBeside(url, temporary);
  if (descriptor < 0) {
    const int error = errno;
    throw systemError(error, "Could not create a file beside " + url.string());
  }
  try {
    writeAll(descriptor, bytes, url);
    // The mode whatever the umask, set before the flush that makes it durable.
    if (::fchmod(descriptor, 0600) != 0) {
      throw failure("Protect transfer record", url);
    }
    if (::fsync(descriptor) != 0) {
      const int error = errno;
      throw systemError(error, "Could not flush " + url.string());
    }
  } catch (...) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
    throw;
  }
  // Closed once whatever close answers: after a failed close the number may
  // already belong to a descriptor another thread has opened.
  if (::close(descriptor) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw systemError(error, "Could not write " + url.string());
  }
  if (::rename(temporary.c_str(), url.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw systemError(error, "Could not replace " + url.string());
  }
  flushDirectory(stateDirectory_);
}

void DownloadsTransferEngine::save(const TransferReceipt& receipt) {
  auto& receipts = journal.receipts;
  const auto same = std::find_if(receipts.begin(), receipts.end(),
                                 [&](const TransferReceipt& r) { return r.id == receipt.id; });
  // A receipt that ends now is the newest finished one: it goes to the end,
  // else the cap below would drop it first of all.
  if (same != receipts.end() && (receipt.isActive() || !same->isActive())) {
    *same = receipt;
  } else {
    if (same != receipts.end()) {
      receipts.erase(same);
    }
    receipts.push_back(receipt);
  }
  std::vector<TransferReceipt> active;
  std::vector<TransferReceipt> terminal;
  for (auto& r : receipts) {
    forgetTheListingOfACompleteItem(r);
    (r.isActive() ? active : terminal).push_back(std::move(r));
  }
  // The oldest finished receipts go, except an abandoned one whose item is
  // still in its holding folder: the journal is what says where that item is.
  std::size_t surplus =
      terminal.size() > kKeptTerminalReceipts ? terminal.size() - kKeptTerminalReceipts : 0;
  const auto holdingFolderExists = [&](const TransferReceipt& r) {
    struct stat info {};
    return ::lstat((downloads() / r.holdingName()).c_str(), &info) == 0;
  };
  std::vector<TransferReceipt> kept;
  for (auto& r : terminal) {
    if (surplus > 0 && !(r.phase == phase::abandoned && holdingFolderExists(r))) {
      --surplus;
      continue;
    }
    kept.push_back(std::move(r));
  }
  active.insert(active.end(), std::make_move_iterator(kept.begin()),
                std::make_move_iterator(kept.end()));
  receipts = std::move(active);
  writeProtected(journalWriter_.encode(journal), journalPath());
}

TransferFailure DownloadsTransferEngine::failure(std::string_view label,
                                                 const fs::path& url) const {
  return failure(label, url, errno);
}

TransferFailure DownloadsTransferEngine::failure(std::string_view label, const fs::path& url,
                                                 int error) const {
  return TransferFailure(std::string(label) + " failed for " + displayableUTF8(url.string()) +
                         ": " + std::generic_category().message(error) +
                         ". The NAS copy and any remaining local files are retained.");
}

void DownloadsTransferEngine::flushFile(const fs::path& url) const {
  struct stat info {};
  if (::lstat(url.c_str(), &info) == 0 && flushed_.clean(info)) {
    return;
  }
  const FileDescriptor file(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    throw failure("Open verified file", url);
  }
  if (::fstat(file.get(), &info) != 0) {
    info = {};  // not measured: flushed, and not recorded
  }
  flushFile(file.get(), info, url);
}

void DownloadsTransferEngine::flushFile(int descriptor, const struct stat& info,
                                        const fs::path& url) const {
  if (flushed_.clean(info)) {
    return;
  }
  if (::fsync(descriptor) != 0) {
    throw failure("Flush verified file", url);
  }
  flushed_.flushed(info);
}

void DownloadsTransferEngine::flushDirectory(const fs::path& url) const {
  const int descriptor = ::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    throw failure("Open directory", url);
  }
  if (::fsync(descriptor) != 0 && errno != EINVAL && errno != ENOTSUP) {
    const int error = errno;
    ::close(descriptor);
    throw failure("Flush directory", url, error);
  }
  ::close(descriptor);
}

void DownloadsTransferEngine::beginActivity() {
  if (activityDepth_++ == 0 && callbacks_.activity) {
    callbacks_.activity(true);
  }
}

void DownloadsTransferEngine::endActivity() {
  assert(activityDepth_ > 0);
  if (activityDepth_-- == 1 && callbacks_.activity) {
    callbacks_.activity(false);
  }
}

}  // namespace larkferry
