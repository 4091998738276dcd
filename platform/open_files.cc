// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/task_pool.h"

namespace larkferry {

namespace {

using UniqueFd = FileDescriptor;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Leaves errno as the failing call set it, for the caller's report.
UniqueDir openDirectory(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return UniqueDir(dir);
}

bool isProcessId(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The object `name` (relative to `dirFd`) leads to. AT_STATX_DONT_SYNC makes
// FUSE and NFS answer from the inode they already have: device and inode
// number never change, and a process holding a file on a frozen share must not
// stall the check for a minute.
std::optional<FileKey> keyOf(int dirFd, const char* name) {
  struct statx status;
  if (::statx(dirFd, name, AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
    return std::nullopt;
  }
  return FileKey{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
}

class Scanner {
 public:
  // With `readMaps` false, the memory maps are left unread: the caller knows
  // that no mapping holds any of `keys`.
  Scanner(const FileKeySet& keys, bool readMaps) : keys_(keys), readMaps_(readMaps) {
    for (const FileKey& key : keys) {
      bool known = false;
      for (std::uint64_t device : keyDevices_) {
        known = known || device == key.device;
      }
      if (!known) {
        keyDevices_.push_back(key.device);
      }
    }
  }

  bool holds(int processFd) {
    return !holdsNothing(processFd) &&
           (descriptorsHold(processFd) || linkHolds(processFd, "cwd") ||
            linkHolds(processFd, "root") || (readMaps_ && mappingsHold(processFd)));
  }

 private:
  bool matches(const std::optional<FileKey>& key) const {
    return key.has_value() && keys_.contains(*key);
  }

  bool linkHolds(int processFd, const char* name) const { return matches(keyOf(processFd, name)); }

  // A kernel thread or a zombie: no program, hence no descriptors, no memory
  // and nothing else of its own (a kernel thread's folders are the root's).
  // Most entries of the process table are kernel threads; one call each
  // instead of the eight the full look would cost.
  static bool holdsNothing(int processFd) {
    struct statx status;
    return ::statx(processFd, "exe", AT_STATX_DONT_SYNC, 0, &status) != 0 && errno == ENOENT;
  }

  // The descriptor table is listed with getdents64 into a buffer kept for
  // the next process: a DIR stream would cost two more calls and an
  // allocation for every process.
  bool descriptorsHold(int processFd) {
    const UniqueFd dir(::openat(processFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      return false;
    }
    for (;;) {
      const ssize_t count = ::getdents64(dir.get(), entries_.data(), entries_.size());
      if (count <= 0) {
        return false;
      }
      for (ssize_t offset = 0; offset < count;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries_.data() + offset);
        offset += entry->d_reclen;
        if (entry->d_name[0] != '.' && matches(keyOf(dir.get(), entry->d_name))) {
          return true;
        }
      }
    }
  }

  bool mappingsHold(int processFd) {
    UniqueFd maps(::openat(processFd, "maps", O_RDONLY | O_CLOEXEC));
    if (!maps.valid() || !readAll(maps.get())) {
      return false;
    }
    std::string_view text(buffer_.data(), length_);
    FileKey previous;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

      const std::optional<Mapping> mapping = parseMapping(line);
      // A library shows up as several consecutive mappings of one file.
      if (!mapping || mapping->key.inode == 0 || mapping->key == previous) {
        continue;
      }
      previous = mapping->key;
      if (keys_.contains(mapping->key) || mappingConfirmed(processFd, *mapping)) {
        return true;
      }
    }
    return false;
  }

  // Reads the whole of `fd` into buffer_; /proc gives no size in advance.
  bool readAll(int fd) {
    length_ = 0;
    for (;;) {
      if (buffer_.size() - length_ < 4096) {
        buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, 64 * 1024));
      }
      const ssize_t count = ::read(fd, buffer_.data() + length_, buffer_.size() - length_);
      if (count == 0) {
        return true;
      }
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      length_ += static_cast<std::size_t>(count);
    }
  }

  struct Mapping {
    std::string_view range;  // "start-end", the entry's name under map_files
    FileKey key;
    std::string_view path;
  };

  // One line of maps: "start-end perms offset major:minor inode   path", the
  // device numbers in hexadecimal. Anything else yields nothing.
  static std::optional<Mapping> parseMapping(std::string_view line) {
    auto field = [&line]() {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) {
        line = {};
        return std::string_view();
      }
      line.remove_prefix(start);
      const std::size_t end = std::min(line.find(' '), line.size());
      const std::string_view value = line.substr(0, end);
      line.remove_prefix(end);
      return value;
    };
    auto number = [](std::string_view text, int base, std::uint64_t& value) {
      const auto [end, error] =
          std::from_chars(text.data(), text.data() + text.size(), value, base);
      return error == std::errc() && end == text.data() + text.size() && !text.empty();
    };

    Mapping mapping;
    mapping.range = field();
    field();  // permissions
    field();  // offset
    const std::string_view device = field();
    const std::string_view inode = field();
    const std::size_t colon = device.find(':');
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    if (mapping.range.find('-') == std::string_view::npos || colon == std::string_view::npos ||
        !number(device.substr(0, colon), 16, major) ||
        !number(device.substr(colon + 1), 16, minor) || !number(inode, 10, mapping.key.inode) ||
        major > 0xFFFFFFFF || minor > 0xFFFFFFFF) {
      return std::nullopt;
    }
    mapping.key.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    const std::size_t pathStart = line.find_first_not_of(' ');
    mapping.path =
        pathStart == std::string_view::npos ? std::string_view() : line.substr(pathStart);
    return mapping;
  }

  // On btrfs subvolumes and overlayfs maps reports the device of the file
  // system underneath, not the one stat reports for the same file. When the
  // inode number is one of ours on another device, the mapped object is
  // examined itself: first through map_files, which leads to exactly the mapped
  // object, then by the path printed in maps.
  bool mappingConfirmed(int processFd, const Mapping& mapping) const {
    bool candidate = false;
    for (std::uint64_t device : keyDevices_) {
      candidate = candidate || keys_.contains(FileKey{device, mapping.key.inode});
    }
    if (!candidate) {
      return false;
    }
    const std::string mapFile = "map_files/" + std::string(mapping.range);
    if (std::optional<FileKey> key = keyOf(processFd, mapFile.c_str())) {
      return keys_.contains(*key);
    }
    if (!mapping.path.starts_with('/')) {
      return false;
    }
    return matches(keyOf(AT_FDCWD, std::string(mapping.path).c_str()));
  }

  const FileKeySet& keys_;
  const bool readMaps_;
  std::vector<std::uint64_t> keyDevices_;
  alignas(dirent64) std::array<char, 16 * 1024> entries_;
  std::vector<char> buffer_;
  std::size_t length_ = 0;
};

// Processes one helper examines at the least: below that, starting the
// threads costs more than they spare (a table of a few hundred processes is
// scanned in a few milliseconds, most of the entries kernel threads).
constexpr std::size_t kProcessesPerHelper = 128;
constexpr std::size_t kMostHelpers = 8;
// Processes a thread takes at a time from the list.
constexpr std::size_t kProcessesPerTurn = 8;

// The processors this thread may run on.
std::size_t processorsAvailable() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The entries of `procRoot` named by a process id.
std::vector<std::string> processNames(DIR* root, const std::filesystem::path& procRoot) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(root);
    if (entry == nullptr) {
      if (errno != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot list the process table " + procRoot.string());
      }
      return names;
    }
    if (isProcessId(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
}

// Whether one of the processes `names` (entries of `rootFd`) holds one of
// `keys`. The calling thread and, for a large table, a few helpers take the
// processes a few at a time, each with a scanner of its own, until the list
// ends or one of them finds a holder.
bool scanProcesses(int rootFd, const std::vector<std::string>& names, const FileKeySet& keys,
                   bool readMaps) {
  std::atomic<bool> found = false;
  std::atomic<std::size_t> next = 0;
  const auto scanInTurn = [&] {
    Scanner scanner(keys, readMaps);
    while (!found.load(std::memory_order_relaxed)) {
      const std::size_t first = next.fetch_add(kProcessesPerTurn, std::memory_order_relaxed);
      if (first >= names.size()) {
        return;
      }
      const std::size_t last = std::min(names.size(), first + kProcessesPerTurn);
      for (std::size_t i = first; i < last; ++i) {
        UniqueFd processFd(::openat(rootFd, names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (processFd.valid() && scanner.holds(processFd.get())) {
          found.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  };
  const std::size_t helpers =
      std::min({kMostHelpers, processorsAvailable(), names.size() / kProcessesPerHelper});
  if (helpers <= 1) {
    scanInTurn();
    return found;
  }
  TaskPool pool(helpers - 1);
  TaskBatch batch;
  for (std::size_t helper = 1; helper < helpers; ++helper) {
    batch.post(pool, scanInTurn);
  }
  scanInTurn();
  batch.finish();
  return found;
}

bool scanProcessTable(const FileKeySet& keys, const std::filesystem::path& procRoot,
                      bool readMaps) {
  UniqueDir root = openDirectory(AT_FDCWD, procRoot.c_str());
  if (root == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open the process table " + procRoot.string());
  }
  if (keys.empty()) {
    return false;
  }
  const std::vector<std::string> names = processNames(root.get(), procRoot);
  return scanProcesses(::dirfd(root.get()), names, keys, readMaps);
}

// Files probed at the most before the maps are read instead: a probe costs
// some 10 µs, a reading of every map a few milliseconds on a desktop.
constexpr std::size_t kMostProbes = 128;

// File systems on which a mapping refers to the very file that was opened
// and mapped, so that the open files the kernel counts for the inode include
// every mapping of it. A stacking file system (overlayfs, eCryptfs) maps the
// file of the file system beneath instead, and a network one is not asked.
bool mappingsCounted(const struct statfs& system) {
  switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// True when the kernel proves that no open file of the system but this
// probe's own refers to `entry`: no descriptor other than an O_PATH one, and
// no mapping. A write lease is granted only to the one open file of an inode
// (the kernel counts each inode's files open for reading and for writing; a
// running program's file counts as one open for writing) and is given up at
// once. `owner` is the thread that receives a break of the lease (see
// everyEntryUnopened). False whenever the probe cannot tell: not a regular
// file, another object at the path now, another owner's file, leases
// disabled, a file system not in the list above, or an open file found.
bool provenUnopened(const MappableEntry& entry, pid_t owner) {
  if (!entry.regularFile) {
    return false;
  }
  // O_NONBLOCK: an open that would break another holder's lease fails at
  // once instead of waiting for it. O_NOATIME: the probe reads nothing.
  const FileDescriptor file(::open(
      entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
  struct stat status;
  struct statfs system;
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      FileKey{status.st_dev, status.st_ino} != entry.key || ::fstatfs(file.get(), &system) != 0 ||
      !mappingsCounted(system)) {
    return false;
  }
  const f_owner_ex thread{F_OWNER_TID, owner};
  if (::fcntl(file.get(), F_SETOWN_EX, &thread) != 0 ||
      ::fcntl(file.get(), F_SETLEASE, F_WRLCK) != 0) {
    return false;
  }
  ::fcntl(file.get(), F_SETLEASE, F_UNLCK);  // and the close ends it in any case
  return true;
}

// Whether every one of `entries` is proven unopened (an empty list is).
// Another process opening a file while its lease is held breaks the lease,
// which sends SIGIO, a signal that ends a process by default, to the lease's
// owner: the probes run on a thread of their own that owns every lease they
// take, blocks every signal, and ends with the probes, taking any signal
// left pending with it. The opener waits until the lease is given up,
// microseconds later.
bool everyEntryUnopened(const std::vector<MappableEntry>& entries) {
  if (entries.size() > kMostProbes ||
      !std::all_of(entries.begin(), entries.end(),
                   [](const MappableEntry& entry) { return entry.regularFile; })) {
    return false;
  }
  if (entries.empty()) {
    return true;
  }
  bool proven = false;
  try {
    std::thread probes([&] {
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      const pid_t self = ::gettid();
      proven = std::all_of(entries.begin(), entries.end(), [self](const MappableEntry& entry) {
        return provenUnopened(entry, self);
      });
    });
    probes.join();
  } catch (const std::system_error&) {
    return false;  // no thread to probe with: the maps will tell
  }
  return proven;
}

}  // namespace

bool anyProcessHolds(const FileKeySet& keys, const std::filesystem::path& procRoot) {
  return scanProcessTable(keys, procRoot, /*readMaps=*/true);
}

bool anyProcessHoldsItem(const ItemKeys& item) {
  return scanProcessTable(item.keys, "/proc", !everyEntryUnopened(item.mappable));
}

}  // namespace larkferry
