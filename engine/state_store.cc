// SPDX-License-Identifier: GPL-3.0-or-later
// The state files, the protected write, the transfer lock and the flushes:
// see engine/state_store.h.

#include "engine/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/sha256.h"
#include "platform/utf8.h"
#include "records/transfer_failure.h"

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
  if (receipt.phase == Phase::complete) {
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

// Creates `.<name>.XXXXXX` beside `path`, the X's six random letters or
// digits; on success `temporary` is its path. Returns the descriptor, or -1
// with errno set.
int createTemporaryBeside(const fs::path& path, std::string& temporary) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string stem = (path.parent_path() / ("." + path.filename().string() + ".")).string();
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
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    const int error = errno;
    throw systemError(error, "Could not open " + path.string());
  }
  // Read straight into the text, sized by the file with a byte to spare for
  // the read that finds the end (a journal may be tens of megabytes); a file
  // that grows meanwhile is read on to its end.
  struct stat info {};
  const std::size_t expected = ::fstat(file.get(), &info) == 0 && info.st_size > 0
                                   ? static_cast<std::size_t>(info.st_size)
                                   : 0;
  std::string bytes(std::max<std::size_t>(expected + 1, 4096), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      bytes.resize(2 * bytes.size());
    }
    const ssize_t got = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      throw systemError(error, "Could not read " + path.string());
    }
    if (got == 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
  }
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

// The journal's log, as StateStore::save describes it.
constexpr std::string_view kLogHeader = "larkferry transfer log 1 ";
constexpr std::size_t kDigestLength = 64;

std::string logHeader(std::string_view journalDigest) {
  return std::string(kLogHeader) + std::string(journalDigest) + "\n";
}

std::string logRecord(const std::string& text) {
  return std::to_string(text.size()) + " " + sha256Hex(text) + "\n" + text + "\n";
}

// Whether `text` holds a digest as sha256Hex writes it.
bool isDigest(std::string_view text) {
  return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

JournalLogReading readJournalLog(std::string_view bytes, std::string_view journalDigest) {
  JournalLogReading log;
  const std::size_t headerEnd = bytes.find('\n');
  if (headerEnd == std::string_view::npos || !bytes.starts_with(kLogHeader) ||
      bytes.substr(kLogHeader.size(), headerEnd - kLogHeader.size()) != journalDigest) {
    return log;
  }
  log.follows = true;
  std::size_t at = headerEnd + 1;
  for (;;) {
    log.wholeLength = at;
    const std::size_t lineEnd = bytes.find('\n', at);
    if (lineEnd == std::string_view::npos) {
      return log;
    }
    const std::string_view line = bytes.substr(at, lineEnd - at);
    const std::size_t space = line.find(' ');
    std::size_t length = 0;
    const auto [end, error] =
        std::from_chars(line.data(), line.data() + std::min(space, line.size()), length);
    if (space == std::string_view::npos || error != std::errc() || end != line.data() + space ||
        !isDigest(line.substr(space + 1)) || length > bytes.size() - lineEnd - 1 ||
        bytes.size() - lineEnd - 1 - length < 1) {
      return log;
    }
    const std::string_view text = bytes.substr(lineEnd + 1, length);
    if (bytes[lineEnd + 1 + length] != '\n' || sha256Hex(text) != line.substr(space + 1)) {
      return log;
    }
    TransferJournal one = decode<TransferJournal>(text);
    if (one.receipts.size() != 1) {
      throw DecodeError("A record of the journal's log holds " +
                        std::to_string(one.receipts.size()) + " receipts.");
    }
    log.receipts.push_back(std::move(one.receipts.front()));
    at = lineEnd + 1 + length + 1;
  }
}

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

StateStore::StateStore(fs::path directory, fs::path downloads, const MountTable& mounts,
                       std::function<void(const std::string&)> notice)
    : directory_(std::move(directory)),
      downloads_(std::move(downloads)),
      notice_(std::move(notice)) {
  if (existsFollowingLinks(configurationPath())) {
    // Without a folder the engine moves nothing, and the journal keeps the
    // folder of every transfer it has begun: a setting that cannot be read
    // is only asked for again.
    try {
      destination_ = readRecordFile<NASDestination>(configurationPath());
    } catch (const DecodeError&) {
      destinationUnreadable_ = true;
    }
  } else if (const auto target = oldTarget(directory_ / "state.json")) {
    try {
      destination_ = NASDestination::inspect(*target, mounts);
    } catch (const std::exception&) {
      // An old folder that is no longer a share is simply forgotten.
    }
  }
  reload();
}

void StateStore::reload() {
  try {
    const bool file = existsFollowingLinks(journalPath());
    const std::string bytes = file ? readWholeFile(journalPath()) : std::string();
    std::string digest = sha256Hex(bytes);
    const JournalLogReading log = existsFollowingLinks(journalLogPath())
                                      ? readJournalLog(readWholeFile(journalLogPath()), digest)
                                      : JournalLogReading{};
    if (!file && !log.follows) {
      // No journal file and no log after it: the copy in memory stays.
    } else if (!file) {
      journal_ = TransferJournal{};
      journalInOrder_ = false;
    } else if (lastDecoded_ && lastDecoded_->digest == digest) {
      if (journal_ != lastDecoded_->journal) {  // comparing allocates nothing
        journal_ = lastDecoded_->journal;
        journalInOrder_ = false;
      }
    } else {
      lastDecoded_.reset();
      journal_ = decode<TransferJournal>(bytes);
      journalInOrder_ = false;
      lastDecoded_ = DecodedJournal{digest, journal_};
    }
    for (const TransferReceipt& receipt : log.receipts) {
      record(receipt);
    }
    journalDigest_ = std::move(digest);
    log_ = LogState{log.follows, log.wholeLength, log.receipts.size()};
  } catch (const std::exception&) {
    throw TransferFailure(
        "The transfer journal could not be read. Local files have not been "
        "removed. Keep " +
        journalPath().string() + " intact.");
  }
  if (existsFollowingLinks(arrivalsPath())) {
    try {
      arrivals_ = readRecordFile<ArrivalMap>(arrivalsPath());
    } catch (const DecodeError&) {
      setAside(arrivalsPath(), "The arrivals file", "Items in Downloads wait anew.");
      arrivals_.clear();
    }
  }
  for (const auto& receipt : journal_.receipts) {
    if (!receipt.isValid()) {
      throw TransferFailure(
          "The transfer journal contains an invalid entry. No local files were removed.");
    }
  }
}

RetryMap StateStore::readRetries() const {
  bool unreadable = false;
  RetryMap records = larkferry::readRetries(retriesPath(), &unreadable);
  if (unreadable) {
    setAside(retriesPath(), "The retries file", "Items that were failing are tried again.");
  }
  return records;
}

void StateStore::setAside(const fs::path& file, const std::string& what,
                          const std::string& consequence) const {
  fs::path aside = file;
  aside += ".unreadable";
  const bool renamed = ::rename(file.c_str(), aside.c_str()) == 0;
  if (!notice_) {
    return;
  }
  if (!renamed) {
    notice_(what + " " + file.string() + " could not be read, and could not be set aside (" +
            std::strerror(errno) + "); it is rebuilt at the next pass.");
    return;
  }
  notice_(what + " " + file.string() + " could not be read; it was set aside as " +
          aside.filename().string() + " and is rebuilt. " + consequence);
}

void StateStore::createDirectory() const {
  // Folder by folder, so that each one this creates gets 0700 and an existing
  // one keeps its permissions. A folder made here is flushed into its parent
  // before anything is written in it: a journal write is durable only when
  // the folder that holds it is.
  fs::path built;
  for (const auto& component : directory_) {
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

template <class Open>
int StateStore::openInDirectory(const Open& open) const {
  const int descriptor = open();
  if (descriptor >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
    return descriptor;
  }
  createDirectory();
  return open();
}

StateStore::FileLock::FileLock(const StateStore& store) {
  descriptor_ = store.openInDirectory([&] {
    return ::open(store.lockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (descriptor_ < 0) {
    throw callFailure("Open transfer lock", store.lockPath());
  }
  if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
    ::close(descriptor_);
    throw TransferFailure("Another folder operation is running. Downloads will be retried later.");
  }
}

StateStore::FileLock::~FileLock() {
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
}

void StateStore::writeProtected(const std::string& bytes, const fs::path& path) {
  // The new contents reach the disk under a temporary name first, so the file
  // holds either all of the old contents or all of the new ones, even after a
  // power cut.
  std::string temporary;
  FileDescriptor file(openInDirectory([&] { return createTemporaryBeside(path, temporary); }));
  if (!file.valid()) {
    const int error = errno;
    throw systemError(error, "Could not create a file beside " + path.string());
  }
  try {
    writeAll(file.get(), bytes, path);
    // The mode whatever the umask, set before the flush that makes it durable.
    if (::fchmod(file.get(), 0600) != 0) {
      throw callFailure("Protect transfer record", path);
    }
    if (::fsync(file.get()) != 0) {
      const int error = errno;
      throw systemError(error, "Could not flush " + path.string());
    }
  } catch (...) {
    file.reset();
    ::unlink(temporary.c_str());
    throw;
  }
  if (const int error = file.close(); error != 0) {
    ::unlink(temporary.c_str());
    throw systemError(error, "Could not write " + path.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw systemError(error, "Could not replace " + path.string());
  }
  flushDirectory(directory_);
}

void StateStore::save(const TransferReceipt& receipt, const LockHeld&) {
  appendToLog(record(receipt));
}

namespace {

bool isActive(const TransferReceipt& receipt) {
  return receipt.isActive();
}

bool keepsOnlyTheItemsOwnEntries(const TransferReceipt& receipt) {
  return receipt.phase != Phase::complete ||
         (receipt.identities.size() <= 1 && receipt.contents.size() <= 1);
}

}  // namespace

void StateStore::putJournalInOrder() {
  auto& receipts = journal_.receipts;
  if (std::is_partitioned(receipts.begin(), receipts.end(), isActive) &&
      std::all_of(receipts.begin(), receipts.end(), keepsOnlyTheItemsOwnEntries)) {
    return;
  }
  for (auto& r : receipts) {
    forgetTheListingOfACompleteItem(r);
  }
  std::stable_partition(receipts.begin(), receipts.end(), isActive);
}

const TransferReceipt& StateStore::record(const TransferReceipt& receipt) {
  auto& receipts = journal_.receipts;
  // What every record leaves: active receipts first, then the finished ones
  // in the order they finished, complete ones without their item's listing.
  // A journal read from a file is put so once; after that a record moves
  // only the receipt it saves.
  if (!journalInOrder_) {
    putJournalInOrder();
    journalInOrder_ = true;
  }
  const auto same = std::find_if(receipts.begin(), receipts.end(),
                                 [&](const TransferReceipt& r) { return r.id == receipt.id; });
  if (same != receipts.end() && same->isActive() == receipt.isActive()) {
    *same = receipt;
    forgetTheListingOfACompleteItem(*same);
  } else {
    // A receipt that ends now is the newest finished one: it goes to the end,
    // else the cap below would drop it first of all. One that becomes active
    // again goes after the other active ones, as a new one does.
    if (same != receipts.end()) {
      receipts.erase(same);
    }
    const auto at = receipt.isActive()
                        ? std::partition_point(receipts.begin(), receipts.end(), isActive)
                        : receipts.end();
    forgetTheListingOfACompleteItem(*receipts.insert(at, receipt));
  }
  // The newest finished receipts are kept, and older ones only while still
  // needed: an abandoned one whose item is in its holding folder (the
  // journal is what says where that item is), or whose staging entry may
  // still be on the NAS (the receipt is what proves that entry the engine's
  // own; without it the entry would stay for good). Whether an older one is
  // still needed is asked again at every record.
  const auto finished = std::partition_point(receipts.begin(), receipts.end(), isActive);
  const auto finishedCount = static_cast<std::size_t>(receipts.end() - finished);
  if (finishedCount > kKeptTerminalReceipts) {
    const auto holdingFolderExists = [&](const TransferReceipt& r) {
      struct stat info {};
      return ::lstat((downloads_ / r.holdingName()).c_str(), &info) == 0;
    };
    const auto stillNeeded = [&](const TransferReceipt& r) {
      return r.phase == Phase::abandoned && (!stagingEntrySettled(r.id) || holdingFolderExists(r));
    };
    const auto oldEnd =
        finished + static_cast<std::ptrdiff_t>(finishedCount - kKeptTerminalReceipts);
    receipts.erase(std::remove_if(finished, oldEnd, std::not_fn(stillNeeded)), oldEnd);
  }
  // A receipt saved now is never among the oldest finished ones dropped.
  return *std::find_if(receipts.begin(), receipts.end(),
                       [&](const TransferReceipt& r) { return r.id == receipt.id; });
}

void StateStore::appendToLog(const TransferReceipt& kept) {
  const fs::path path = journalLogPath();
  bool created = true;
  const auto open = [&] {
    created = true;
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0 || errno != EEXIST) {
      return descriptor;
    }
    created = false;
    return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  };
  FileDescriptor file(openInDirectory(open));
  if (!file.valid()) {
    const int error = errno;
    throw systemError(error, "Could not open " + path.string());
  }
  // The mode whatever the umask, as every state file has.
  if (created && ::fchmod(file.get(), 0600) != 0) {
    throw callFailure("Protect transfer record", path);
  }
  // A log that follows other bytes than the journal file's, or none, starts
  // again; one that does is cut to its whole records, so that an append a
  // crash cut short never stands before a new one.
  std::string bytes = log_.follows ? std::string() : logHeader(journalDigest_);
  const std::size_t at = log_.follows ? log_.wholeLength : 0;
  bytes += logRecord(encode(TransferJournal{journal_.version, {kept}}));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || (static_cast<std::size_t>(info.st_size) != at &&
                                          ::ftruncate(file.get(), static_cast<off_t>(at)) != 0)) {
    const int error = errno;
    throw systemError(error, "Could not write " + path.string());
  }
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t put = ::pwrite(file.get(), bytes.data() + written, bytes.size() - written,
                                 static_cast<off_t>(at + written));
    if (put < 0 && errno != EINTR) {
      const int error = errno;
      throw systemError(error, "Could not write " + path.string());
    }
    written += put > 0 ? static_cast<std::size_t>(put) : 0;
  }
  if (::fdatasync(file.get()) != 0) {
    const int error = errno;
    throw systemError(error, "Could not flush " + path.string());
  }
  if (const int error = file.close(); error != 0) {
    throw systemError(error, "Could not write " + path.string());
  }
  if (created) {
    flushDirectory(directory_);
  }
  log_ = LogState{true, at + bytes.size(), log_.records + 1};
}

void StateStore::compact() noexcept {
  if (log_.records == 0) {
    return;
  }
  try {
    const std::string bytes = journalWriter_.encode(journal_);
    writeProtected(bytes, journalPath());
    journalDigest_ = sha256Hex(bytes);
    lastDecoded_ = DecodedJournal{journalDigest_, journal_};
    log_.follows = false;
    // The log starts again after the journal just written; until it does,
    // its header names the journal before, and nothing reads its records.
    const std::string header = logHeader(journalDigest_);
    const FileDescriptor file(::open(journalLogPath().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.valid() && ::ftruncate(file.get(), 0) == 0 &&
        ::pwrite(file.get(), header.data(), header.size(), 0) ==
            static_cast<ssize_t>(header.size()) &&
        ::fdatasync(file.get()) == 0) {
      log_ = LogState{true, header.size(), 0};
    }
  } catch (const std::exception&) {
    // The journal file and the log as they were still give the journal; the
    // next locked body folds them.
  }
}

void StateStore::saveArrivals(const ArrivalMap& arrivals, const LockHeld&) {
  arrivals_ = arrivals;
  writeProtected(encode(arrivals_), arrivalsPath());
}

void StateStore::saveDestination(const NASDestination& destination, const LockHeld&) {
  writeProtected(encode(destination), configurationPath());
  destination_ = destination;
  destinationUnreadable_ = false;
}

void StateStore::saveRetries(const RetryMap& records, const LockHeld&) {
  writeProtected(encodeRetries(records), retriesPath());
}

void StateStore::flushFile(const fs::path& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && flushed_.clean(info)) {
    return;
  }
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    throw callFailure("Open verified file", path);
  }
  if (::fstat(file.get(), &info) != 0) {
    info = {};  // not measured: flushed, and not recorded
  }
  flushFile(file.get(), info, path);
}

void StateStore::flushFile(int descriptor, const struct stat& info, const fs::path& path) const {
  if (flushed_.clean(info)) {
    return;
  }
  if (::fsync(descriptor) != 0) {
    throw callFailure("Flush verified file", path);
  }
  flushed_.flushed(info);
}

void StateStore::renamedFlushed(const struct stat& before, const fs::path& path) const {
  struct stat after {};
  if (::lstat(path.c_str(), &after) == 0) {
    flushed_.renamed(before, after);
  }
}

void StateStore::flushDirectory(const fs::path& path) const {
  const FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    throw callFailure("Open directory", path);
  }
  if (::fsync(folder.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    throw callFailure("Flush directory", path);
  }
}

}  // namespace larkferry
