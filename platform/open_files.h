// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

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
// returns at the first holder found. Each process costs the listing of its
// descriptors and a statx of each, and the look at its folders and maps; one
// without descriptors, a call to tell a program from a kernel thread or a
// zombie instead, and the kernel threads of /proc already proven so one poll
// for all of them. A large process table is examined by a few helper
// threads at once, each taking the processes in turn.
//
// Kernel threads and zombies (no program behind them) are passed over.
// Entries that cannot be read (a process gone meanwhile, another user's, an
// object on a share that no longer answers) are skipped one by one, so one
// unreadable process never makes the whole check fail. Objects on network
// file systems are examined from the kernel's cached attributes, without
// asking the server. Throws std::system_error when `procRoot` itself cannot
// be opened or listed.
bool anyProcessHolds(const FileKeySet& keys, const std::filesystem::path& procRoot = "/proc");

// An entry of an item that a memory mapping could hold (anything but a folder
// or a symbolic link), by a path that leads to it.
struct MappableEntry {
  std::filesystem::path path;
  FileKey key;
  bool regularFile = false;
};

// The entries of an item, as the in-use test is asked about them: `keys`
// holds every entry, folders included; `mappable` every one of them that is
// neither a folder nor a symbolic link. `folders` may be false only when no
// key is a folder: then working and root folders are not looked at, as no
// process can be in a folder that is not there.
struct ItemKeys {
  FileKeySet keys = {};
  std::vector<MappableEntry> mappable = {};
  bool folders = true;
};

// anyProcessHolds(item.keys) over /proc, with the same answer for less work.
// Reading every process's memory map is most of a scan's cost, and it grows
// with the programs running, not with the item. The kernel counts the files
// open on each inode, a mapping keeps the file it maps open, and a write
// lease is granted only to the one open file of an inode: a lease granted to
// a probe (and given up at once) proves that no descriptor but an O_PATH one
// and no mapping refers to the file. A mappable entry that is a regular file
// on a local file system whose mappings name the file itself (ext4, XFS,
// btrfs, tmpfs, F2FS), so proven, is not looked for in the maps; the maps
// are read only for what is left (an entry found open, one the probe cannot
// answer for: another owner's file, leases disabled, another kind of file
// system, a special file; every entry of more than a few hundred), and not
// at all when nothing is. The descriptors of every process are always
// looked at, and its working and root folders when a key is a folder.
bool anyProcessHoldsItem(const ItemKeys& item);

// The keys of `items` (the entries of one item or of several) that some
// process holds, by the look anyProcessHoldsItem takes, made to the end of
// the process table: one scan answers for every item of a pass at once.
// Throws std::system_error as anyProcessHolds does.
FileKeySet keysHeldByProcesses(const ItemKeys& items,
                               const std::filesystem::path& procRoot = "/proc");

// Whether `stat`, the text of /proc/PID/stat, marks its task a kernel thread
// (PF_KTHREAD among its flags).
bool statShowsKernelThread(std::string_view stat);

}  // namespace larkferry
