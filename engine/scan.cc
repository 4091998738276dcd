// SPDX-License-Identifier: GPL-3.0-or-later
// What an item of Downloads is made of: the contract is in engine/scan.h.

#include "engine/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/directory.h"
#include "platform/open_files.h"
#include "platform/utf8.h"
#include "records/transfer_failure.h"
#include "records/unfinished_downloads.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

ItemIdentity identityOf(const struct stat& info) {
  return ItemIdentity{
      static_cast<std::int64_t>(info.st_dev),
      static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint16_t>(info.st_mode),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec),
      static_cast<std::int64_t>(info.st_mtim.tv_nsec),
      0,
  };
}

// Folders below this depth are reached by their full paths: a descriptor is
// kept open for every folder above the one being walked.
constexpr int kDeepestOpenFolder = 128;

// The walk behind `visit`. Entries are examined relative to their open
// parent folder (fstatat and openat, not a path resolved from the root each
// time), and paths are only built for messages; the checks, their order and
// their messages are those of one entry after another by name.
struct SnapshotWalk {
  IdentitySnapshot& map;
  UnfinishedNames unfinished;
  const UnfinishedEndings& endings;
  std::string path;  // of the entry being visited
  std::string key;   // its key in `map`
  int depth;

  // The entry `name` of the folder `folderFd` (AT_FDCWD with `name` = `path`
  // for the first one), whose last path component is `rawName`.
  void visit(int folderFd, const char* name, const std::string& rawName) {
    struct stat info {};
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      throw callFailure("Inspect", path, error);
    }
    const ItemIdentity entry = identityOf(info);
    if (unfinished == UnfinishedNames::refused && endings.marks(rawName)) {
      throw UnfinishedEntry(visibleText(rawName), key);
    }
    if (!entry.isDirectory() && !entry.isRegularFile() && !entry.isSymbolicLink()) {
      throw TransferFailure(visibleText(rawName) + " is a special file and will remain local.");
    }
    // The journal can only hold text, so a name that is not UTF-8 cannot be
    // recorded, and what cannot be recorded is never moved.
    if (!isValidUTF8(rawName)) {
      throw TransferFailure(visibleText(rawName) +
                            " has a name that is not valid UTF-8 and will remain local.");
    }
    map.insert_or_assign(map.end(), key, entry);
    if (entry.isDirectory()) {
      visitChildren(folderFd, name);
    }
  }

  void visitChildren(int parentFd, const char* name) {
    const bool open = depth < kDeepestOpenFolder;
    const int folderFd = ::openat(open ? parentFd : AT_FDCWD, open ? name : path.c_str(),
                                  O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
      const int error = errno;
      throw fs::filesystem_error("Could not list the folder", path,
                                 std::error_code(error, std::generic_category()));
    }
    DIR* folder = ::fdopendir(folderFd);
    if (folder == nullptr) {
      const int error = errno;
      ::close(folderFd);
      throw fs::filesystem_error("Could not list the folder", path,
                                 std::error_code(error, std::generic_category()));
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, &::closedir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* child = ::readdir(folder)) {
      const std::string_view childName = child->d_name;
      if (childName != "." && childName != "..") {
        names.emplace_back(childName);
      }
      errno = 0;
    }
    if (const int error = errno; error != 0) {
      throw fs::filesystem_error("Could not list the folder", path,
                                 std::error_code(error, std::generic_category()));
    }
    std::sort(names.begin(), names.end());

    const std::size_t pathLength = path.size();
    const std::size_t keyLength = key.size();
    ++depth;
    // Every entry counts, .DS_Store included: on this system it is whatever
    // the user or an unpacked archive put there, not a file manager's own.
    for (const std::string& child : names) {
      if (!path.empty() && path.back() != '/') {
        path += '/';
      }
      path += child;
      if (!key.empty()) {
        key += '/';
      }
      key += child;
      visit(open ? ::dirfd(folder) : AT_FDCWD, open ? child.c_str() : path.c_str(), child);
      path.resize(pathLength);
      key.resize(keyLength);
    }
    --depth;
  }
};

FileKey keyOf(const struct stat& info) {
  return FileKey{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Adds the entry at `path` to `item`: its key, and the entry itself when a
// mapping could hold it.
void addEntry(const fs::path& path, FileKey key, mode_t mode, ItemKeys& item) {
  item.keys.insert(key);
  item.folders = item.folders || S_ISDIR(mode);
  if (!S_ISDIR(mode) && !S_ISLNK(mode)) {
    item.mappable.push_back(MappableEntry{path, key, S_ISREG(mode)});
  }
}

// Every entry below `folder`, links not followed. Throws when a folder cannot
// be listed or an entry cannot be examined.
void addEntriesBelow(const fs::path& folder, ItemKeys& item) {
  for (const std::string& name : listDirectory(folder)) {
    const fs::path entry = folder / name;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      throw std::system_error(errno, std::generic_category(), entry.string());
    }
    addEntry(entry, keyOf(info), info.st_mode, item);
    if (S_ISDIR(info.st_mode)) {
      addEntriesBelow(entry, item);
    }
  }
}

TransferFailure couldNotCheckUse(const fs::path& path) {
  return TransferFailure("Could not check whether " + path.filename().string() +
                         " is in use. It will remain local and be retried.");
}

FileKey keyOf(const ItemIdentity& entry) {
  return FileKey{static_cast<std::uint64_t>(entry.device), entry.inode};
}

// The entries of `entries`, a snapshot of the item at `path`.
void addEntries(const fs::path& path, const IdentitySnapshot& entries, ItemKeys& item) {
  for (const auto& [key, entry] : entries) {
    addEntry(key.empty() ? path : path / key, keyOf(entry), entry.mode, item);
  }
}

// Whether a process holds one of the entries of the item at `path`.
bool heldByAProcess(const fs::path& path, const ItemKeys& item) {
  try {
    return anyProcessHoldsItem(item);
  } catch (const std::exception&) {
    throw couldNotCheckUse(path);
  }
}

}  // namespace

ItemIdentity Scanner::identity(const fs::path& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw callFailure("Inspect", path);
  }
  return identityOf(info);
}

IdentitySnapshot Scanner::snapshot(const fs::path& path, UnfinishedNames unfinished) const {
  IdentitySnapshot map;
  visit(path, "", map, unfinished);
  return map;
}

void Scanner::visit(const fs::path& path, const std::string& key, IdentitySnapshot& map,
                    UnfinishedNames unfinished, const UnfinishedEndings* endings) const {
  static const UnfinishedEndings builtIn;
  SnapshotWalk walk{map,           unfinished, endings != nullptr ? *endings : builtIn,
                    path.string(), key,        0};
  walk.visit(AT_FDCWD, path.c_str(), path.filename().string());
}

bool incompleteName(std::string_view name) {
  static const UnfinishedEndings builtIn;
  return builtIn.marks(name);
}

bool Scanner::isInUse(const fs::path& path) const {
  if (inUseOverride_) {
    return inUseOverride_(path);
  }
  const ItemIdentity root = identity(path);
  ItemKeys item{.folders = false};
  addEntry(path, keyOf(root), root.mode, item);
  // Every entry below, whatever its name or kind: a file held open must
  // block its folder even where the snapshot would refuse or skip it.
  if (root.isDirectory()) {
    try {
      addEntriesBelow(path, item);
    } catch (const std::exception&) {
      throw couldNotCheckUse(path);
    }
  }
  return heldByAProcess(path, item);
}

bool Scanner::isInUse(const fs::path& path, const IdentitySnapshot& entries) const {
  if (inUseOverride_) {
    return inUseOverride_(path);
  }
  // A snapshot that was taken holds every entry: the walk refuses what it
  // cannot record rather than leave it out. A rename keeps every inode, so
  // the entries are found under `path` whatever name the snapshot saw.
  ItemKeys item{.folders = false};
  addEntries(path, entries, item);
  return heldByAProcess(path, item);
}

std::map<std::string, bool> Scanner::inUseOf(
    const fs::path& folder,
    const std::vector<std::pair<std::string, const IdentitySnapshot*>>& items) const {
  if (inUseOverride_ || items.empty()) {
    return {};
  }
  ItemKeys all{.folders = false};
  for (const auto& [name, entries] : items) {
    addEntries(folder / name, *entries, all);
  }
  FileKeySet held;
  try {
    held = keysHeldByProcesses(all);
  } catch (const std::exception&) {
    return {};
  }
  std::map<std::string, bool> inUse;
  for (const auto& [name, entries] : items) {
    inUse[name] = std::any_of(entries->begin(), entries->end(), [&](const auto& entry) {
      return held.contains(keyOf(entry.second));
    });
  }
  return inUse;
}

}  // namespace larkferry
