// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a power cut would keep of a traced run: a model of the page cache
// built from an strace log written with -f -yy (descriptors shown with their
// paths) and -s large enough for the state files' writes.
//
// Each file knows whether data or metadata were written to it since its last
// flush, and each folder the entry changes (create, rename, removal) made in
// it since its last flush. After a power cut, unflushed writes to a file may
// be lost, and a folder's unflushed entries may be lost or may persist; a
// flushed change persists. A rename counts as an entry of the folder it
// lands in (journaling file systems commit it whole).
//
// Only paths below the given roots are modelled; the rest of the machine
// (the loader, /proc, the sanitizer's pipes) is left out.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/open_descriptors.h"
#include "support/traced_run.h"

namespace larkferry::test {

// One argument of a -yy line: "3</a/b>" gives descriptor 3 and /a/b,
// "AT_FDCWD</a>" gives /a, "\"x\"" gives the decoded string x.
struct TraceArgument {
  std::string text;                   // as strace wrote it
  int descriptor = -1;                // a number before "<"
  std::optional<std::string> path;    // inside "<...>"
  std::optional<std::string> string;  // a quoted string, decoded
};
std::vector<TraceArgument> traceArguments(const TracedCall& call);
// The path the quoted argument `at` names, made absolute by the folder of the
// descriptor argument `directory` when relative (an out-of-range
// `directory`, e.g. 99, for calls that take none); empty without one.
std::filesystem::path argumentPath(const std::vector<TraceArgument>& args, std::size_t directory,
                                   std::size_t at);
// A descriptor result "3</a/b>": the path; else nullopt.
std::optional<std::string> resultPath(const TracedCall& call);

// One change of a folder's entries.
struct EntryChange {
  enum Kind { kCreate, kRename, kRemove } kind;
  std::size_t call = 0;        // index in the log
  std::filesystem::path path;  // created, removed, or renamed to
  std::filesystem::path from;  // renamed from
  // The file a rename replaced, when its bytes are known (state files).
  std::optional<std::string> replaced;
  bool directory = false;  // removed a folder (rmdir)
};

class DiskModel {
 public:
  explicit DiskModel(std::vector<std::filesystem::path> roots);

  // Applies the call at `index` of a log.
  void apply(std::size_t index, const TracedCall& call);

  // The bytes a state file holds, where they are known: files read from
  // disk before the run (`known`) or written whole during it.
  void know(const std::filesystem::path& path, std::string bytes);
  std::optional<std::string> contents(const std::filesystem::path& path) const;

  // Files with unflushed writes, with the size they had at their last flush
  // (0 for a file this run created and never flushed).
  std::map<std::filesystem::path, std::int64_t> dirtyFiles() const;
  // Folders with unflushed entry changes, with those changes in order.
  std::map<std::filesystem::path, std::vector<EntryChange>> pendingEntries() const;

  bool fileDirty(const std::filesystem::path& path) const;
  // Whether the run flushed the file and wrote nothing to it (data or
  // metadata) since: what a flush now would have nothing left to push.
  bool flushedSinceWritten(const std::filesystem::path& path) const;
  // Entry changes in `folder` since its last flush, renames away included.
  bool folderDirty(const std::filesystem::path& folder) const;
  // Every dirty file or folder at or below `root`; with `additionsOnly`,
  // only the folders with an unflushed entry that adds (a create or a
  // rename into them), not those with unflushed removals alone.
  std::vector<std::filesystem::path> dirtyBelow(const std::filesystem::path& root,
                                                bool additionsOnly = false) const;

  // The path the descriptor argument `at` of a call refers to now (after
  // renames): the one the log names, else the one the log opened with that
  // number; empty when neither is known.
  std::filesystem::path descriptorPath(const std::vector<TraceArgument>& args,
                                       std::size_t at) const;
  // Whether a descriptor opened for writing on a path below `root` is open.
  bool writingBelow(const std::filesystem::path& root) const;
  bool modelled(const std::filesystem::path& path) const;
  // The path `path` had before the run, following renames back; nullopt
  // for an entry the run created, itself or inside a folder it created. An
  // entry renamed into such a folder (an item moved into its new holding
  // folder) keeps its origin.
  std::optional<std::filesystem::path> originOf(const std::filesystem::path& path) const;

 private:
  struct File {
    bool dirty = false;
    std::int64_t size = 0;
    std::int64_t flushedSize = 0;
    std::optional<std::string> bytes;  // tracked for state files
    bool flushed = false;              // by the run, at least once
  };
  struct Opened {
    std::filesystem::path path;
    bool writable = false;
  };
  void wrote(const std::filesystem::path& path, std::int64_t size, const std::string* data);
  void moveTree(const std::filesystem::path& from, const std::filesystem::path& to);

  std::vector<std::filesystem::path> roots_;
  OpenDescriptors<Opened> open_;
  std::map<std::filesystem::path, File> files_;
  std::map<std::filesystem::path, std::vector<EntryChange>> pending_;
  std::set<std::filesystem::path> touched_;  // folders with any unflushed entry change
  std::set<std::filesystem::path> created_;  // entries the run created (still there)
  std::set<std::filesystem::path> arrived_;  // entries a rename of the run put there
  std::set<std::filesystem::path> links_;    // links the run created
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames_;
};

// strace's escapes ("\n", "\"", "\x41", "\101") undone.
std::string decodeTraceString(const std::string& quoted);

}  // namespace larkferry::test
