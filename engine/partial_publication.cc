// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/partial_publication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "records/transfer_failure.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

// One entry of the proven tree, as it looked when proven.
struct Proven {
  fs::path path;
  // Holds the S_IFMT bits only, so a later change of permissions does not count as a change of
  // kind.
  mode_t kind;
  // For a file, the number of bytes compared; 0 for a folder or a link.
  off_t size;
};

bool hasKind(const struct stat& info, EntryKind kind) {
  switch (kind) {
    case EntryKind::file:
      return S_ISREG(info.st_mode);
    case EntryKind::directory:
      return S_ISDIR(info.st_mode);
    case EntryKind::link:
    case EntryKind::unknown:
      return false;  // a publication by copy creates a file or a folder
  }
  return false;
}

// Reads up to `size` bytes, fewer only at the end of the file.
ssize_t readFully(int descriptor, char* buffer, std::size_t size) {
  std::size_t done = 0;
  // One read() may return less than asked for before the end of the file. Filling the buffer lets
  // the caller take a short count as the end and compare equal lengths from both files.
  while (done < size) {
    const ssize_t got = ::read(descriptor, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The file `candidate` holds the first bytes of `staged`, as the server has
// them; its size goes to `size`.
bool isPrefixFile(const fs::path& candidate, const fs::path& staged, off_t& size) {
  const FileDescriptor part(
      ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const FileDescriptor whole(
      ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat partInfo {};
  struct stat wholeInfo {};
  if (!part.valid() || !whole.valid() || ::fstat(part.get(), &partInfo) != 0 ||
      ::fstat(whole.get(), &wholeInfo) != 0 || !S_ISREG(partInfo.st_mode) ||
      !S_ISREG(wholeInfo.st_mode) || partInfo.st_size > wholeInfo.st_size) {
    return false;
  }
  // Pages a killed writer left here may not have reached the server yet.
  if (::fsync(part.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return false;
  }
  ::posix_fadvise(part.get(), 0, 0, POSIX_FADV_DONTNEED);
  for (const int descriptor : {part.get(), whole.get()}) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return false;
    }
  }
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> partBytes(kChunk);
  std::vector<char> wholeBytes(kChunk);
  off_t total = 0;
  for (;;) {
    const ssize_t got = readFully(part.get(), partBytes.data(), kChunk);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    const auto length = static_cast<std::size_t>(got);
    if (readFully(whole.get(), wholeBytes.data(), length) != got ||
        std::memcmp(partBytes.data(), wholeBytes.data(), length) != 0) {
      return false;
    }
    total += got;
  }
  size = total;
  return true;
}

std::string linkText(const fs::path& path) {
  // A failed read gives an empty text, which provePrefix refuses, so two unreadable links never
  // count as equal.
  std::error_code error;
  const fs::path text = fs::read_symlink(path, error);
  return error ? std::string() : text.string();
}

// Every entry at and below `candidate` is at the same place below `staged`,
// of the same kind, each file a prefix, each link with the same text.
// Appends the entries, children before their folder, to `proven`.
bool provePrefix(const fs::path& candidate, const fs::path& staged, std::vector<Proven>& proven) {
  struct stat info {};
  struct stat stagedInfo {};
  if (::lstat(candidate.c_str(), &info) != 0 || ::lstat(staged.c_str(), &stagedInfo) != 0 ||
      (info.st_mode & S_IFMT) != (stagedInfo.st_mode & S_IFMT)) {
    return false;
  }
  off_t size = 0;
  if (S_ISREG(info.st_mode)) {
    if (!isPrefixFile(candidate, staged, size)) {
      return false;
    }
  } else if (S_ISDIR(info.st_mode)) {
    std::vector<std::string> names;
    try {
      names = listDirectory(candidate);
    } catch (const std::exception&) {
      return false;
    }
    // Only the candidate's names are walked: the staged folder may hold more, but a name missing
    // there fails the lstat above.
    for (const std::string& name : names) {
      if (!provePrefix(candidate / name, staged / name, proven)) {
        return false;
      }
    }
  } else if (S_ISLNK(info.st_mode)) {
    const std::string text = linkText(candidate);
    if (text.empty() || text != linkText(staged)) {
      return false;
    }
  } else {
    // A FIFO, socket or device is never proven, even when both sides have one.
    return false;
  }
  // Added after the children, because rmdir needs the folder to be empty by the time its turn
  // comes.
  proven.push_back(Proven{candidate, static_cast<mode_t>(info.st_mode & S_IFMT), size});
  return true;
}

void removeProven(const StateStore& store, const std::vector<Proven>& proven, const LockHeld&) {
  store.forgetFlushes();
  for (const Proven& entry : proven) {
    struct stat info {};
    if (::lstat(entry.path.c_str(), &info) != 0) {
      throw callFailure("Remove interrupted NAS copy", entry.path);
    }
    if ((info.st_mode & S_IFMT) != entry.kind ||
        (S_ISREG(info.st_mode) && info.st_size != entry.size)) {
      throw TransferFailure(entry.path.string() +
                            " changed while an interrupted NAS copy was being removed. The NAS "
                            "copy and any remaining local files are retained.");
    }
    // rmdir refuses a folder that something entered since the proof.
    const int removed =
        S_ISDIR(info.st_mode) ? ::rmdir(entry.path.c_str()) : ::unlink(entry.path.c_str());
    if (removed != 0) {
      throw callFailure("Remove interrupted NAS copy", entry.path);
    }
  }
}

}  // namespace

bool removeOwnPartialPublication(const StateStore& store, const TransferReceipt& receipt,
                                 const fs::path& published, const fs::path& staged,
                                 const LockHeld& lock) {
  const auto& mark = receipt.publication;
  const auto root = receipt.contents.find("");
  if (!mark || mark->targetName != receipt.targetName || root == receipt.contents.end()) {
    return false;
  }
  struct stat info {};
  if (::lstat(published.c_str(), &info) != 0) {
    return false;
  }
  std::vector<Proven> proven;
  if (mark->created) {
    const CreatedEntry& created = *mark->created;
    if (static_cast<std::int64_t>(info.st_dev) != created.device ||
        static_cast<std::uint64_t>(info.st_ino) != created.inode || !hasKind(info, created.kind)) {
      return false;
    }
    if (!provePrefix(published, staged, proven)) {
      return false;
    }
  } else {
    // Only what the create itself made: an empty entry of the item's kind.
    if (!hasKind(info, root->second.kind) || !provePrefix(published, staged, proven) ||
        proven.size() != 1 || proven.front().size != 0) {
      return false;
    }
  }
  removeProven(store, proven, lock);
  store.flushDirectory(published.parent_path());
  return true;
}

}  // namespace larkferry
