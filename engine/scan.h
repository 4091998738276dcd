// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What an item of Downloads is made of: its identities (the walk), whether
// its name is an unfinished download's, and whether a process has it open.
//
// Scanner in engine/scan.cc.
//
// Calling sequence: `identity(path)` for the top entry, `snapshot(path)` (or
// `visit` into a map of one's own) for all of it, `isInUse(path)` right
// before anything is done to it. Each reads only: no lock is needed and
// nothing is written, so a crash at any point leaves the disk as it was.
//
// The walk (`visit`) examines every entry relative to
// its open parent folder, in name order; ".DS_Store" is an entry like any
// other. It refuses,
// with the sentence the user sees (TransferFailure), a special file (FIFO,
// socket, device), a name that is not UTF-8 (the journal holds text only) and,
// when asked to (UnfinishedNames::refused), an entry anywhere in the item
// whose name ends with an unfinished ending (UnfinishedEntry): a folder that
// holds "x.part" or a control file "x.aria2" is a download still in progress,
// by the same list of endings, the user's included, as a top-level item. A
// failing system call gives "Inspect failed for {path}: ..."; a folder that
// cannot be listed a std::filesystem::filesystem_error. The entries recorded
// before a failure stay in the map.
//
// The in-use test looks for the (device, inode) of the entry and, for a
// folder, of every entry below it (a walk of its own, whatever an entry's
// name or kind; or the entries of a snapshot the caller has just taken)
// among the open files, working folders and
// mappings of every process (platform/open_files.h). When /proc cannot be
// read, or the walk below a folder fails, it fails: "Could not check whether
// {name} is in use. ...". Tests may
// replace it (StepHooks::inUseOverride).

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/item.h"
#include "records/transfer_failure.h"
#include "records/unfinished_downloads.h"

namespace larkferry {

// What a walk does with an entry whose name is an unfinished download's: the
// pass refuses such items, a re-check of a recorded item reads them as any.
enum class UnfinishedNames { allowed, refused };

// The name ends in one of the endings browsers and download tools give a
// file they are still writing or keep beside it (.part, .crdownload, .aria2,
// ...: records/unfinished_downloads.h), in any letter case.
bool incompleteName(std::string_view name);

// The walk's refusal of an item that holds an entry named as unfinished:
// "x.part is an unfinished download; waiting.", and where that entry is.
class UnfinishedEntry : public TransferFailure {
 public:
  UnfinishedEntry(const std::string& name, std::string entry)
      : TransferFailure(name + " is an unfinished download; waiting."), entry_(std::move(entry)) {}

  // Its path inside the item, "sub/x.part".
  const std::string& entry() const { return entry_; }

 private:
  std::string entry_;
};

class Scanner {
 public:
  // Tests replace the in-use test with `inUseOverride` (StepHooks), which
  // must outlive the Scanner.
  explicit Scanner(const std::function<bool(const std::filesystem::path&)>& inUseOverride)
      : inUseOverride_(inUseOverride) {}

  ItemIdentity identity(const std::filesystem::path& path) const;
  IdentitySnapshot snapshot(const std::filesystem::path& path,
                            UnfinishedNames unfinished = UnfinishedNames::allowed) const;
  // The walk of `path` into `map`, its entries under `key` and below.
  // `endings`: the endings an entry's name is refused by (UnfinishedNames::
  // refused); none: the built-in ones.
  void visit(const std::filesystem::path& path, const std::string& key, IdentitySnapshot& map,
             UnfinishedNames unfinished, const UnfinishedEndings* endings = nullptr) const;
  bool isInUse(const std::filesystem::path& path) const;
  // isInUse for an item that `entries` lists in full: a snapshot of it found
  // just now, whose keys stand for a walk of its own.
  bool isInUse(const std::filesystem::path& path, const IdentitySnapshot& entries) const;
  // The first in-use test of several items of `folder` at once, each a name
  // and a snapshot that lists it in full: which of them a process holds, by
  // name, from one scan of the process table (keysHeldByProcesses). Empty
  // when the test cannot be made (each item is then tested alone, and fails
  // as isInUse does) or the override decides.
  std::map<std::string, bool> inUseOf(
      const std::filesystem::path& folder,
      const std::vector<std::pair<std::string, const IdentitySnapshot*>>& items) const;

 private:
  const std::function<bool(const std::filesystem::path&)>& inUseOverride_;
};

}  // namespace larkferry
