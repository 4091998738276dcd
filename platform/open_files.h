#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_set>

namespace larkferry {

// A file-system object as the kernel names it: st_dev and st_ino from stat.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
  }
};

using FileKeySet = std::unordered_set<FileKey, FileKeyHash>;

// True when some process holds one of `keys`: as an open descriptor, as its
// working or root folder, or as a memory mapping. The calling process counts
// like any other. One pass over `procRoot` whatever the number of keys; it
// returns at the first holder found.
//
// Kernel threads and zombies (no program behind them) are passed over.
// Entries that cannot be read (a process gone meanwhile, another user's, an
// object on a share that no longer answers) are skipped one by one, so one
// unreadable process never makes the whole check fail. Objects on network
// file systems are examined from the kernel's cached attributes, without
// asking the server. Throws std::system_error when `procRoot` itself cannot
// be opened or listed.
bool anyProcessHolds(const FileKeySet& keys, const std::filesystem::path& procRoot = "/proc");

}  // namespace larkferry
