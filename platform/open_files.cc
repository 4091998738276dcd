#include "platform/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_descriptor.h"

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
  explicit Scanner(const FileKeySet& keys) : keys_(keys) {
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
    return !holdsNothing(processFd) && (descriptorsHold(processFd) || linkHolds(processFd, "cwd") ||
                                        linkHolds(processFd, "root") || mappingsHold(processFd));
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

  bool descriptorsHold(int processFd) const {
    UniqueDir dir = openDirectory(processFd, "fd");
    if (dir == nullptr) {
      return false;
    }
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      if (entry->d_name[0] != '.' && matches(keyOf(dirFd, entry->d_name))) {
        return true;
      }
    }
    return false;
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
  std::vector<std::uint64_t> keyDevices_;
  std::vector<char> buffer_;
  std::size_t length_ = 0;
};

}  // namespace

bool anyProcessHolds(const FileKeySet& keys, const std::filesystem::path& procRoot) {
  UniqueDir root = openDirectory(AT_FDCWD, procRoot.c_str());
  if (root == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open the process table " + procRoot.string());
  }
  const int rootFd = ::dirfd(root.get());
  if (keys.empty()) {
    return false;
  }

  Scanner scanner(keys);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(root.get());
    if (entry == nullptr) {
      if (errno != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot list the process table " + procRoot.string());
      }
      return false;
    }
    if (!isProcessId(entry->d_name)) {
      continue;
    }
    UniqueFd processFd(::openat(rootFd, entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (processFd.valid() && scanner.holds(processFd.get())) {
      return true;
    }
  }
}

}  // namespace larkferry
