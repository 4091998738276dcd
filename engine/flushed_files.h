// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The NAS files a pass has flushed, each with the state fstat gave of its
// descriptor right before the flush, so that a second flush of a file that
// has not changed since can be left out. A write that lands while the flush
// runs moves the state past the one recorded, so the file is flushed again.
//
// Why that loses nothing: a flush pushes what this computer's kernel holds
// unwritten of a file, and every write through that kernel, by any process,
// stamps the file's change time with the present (and usually its
// modification time and size too). A file found in the very state it was
// flushed in has nothing left to push, and the flush would only cost a round
// trip to the server; a verification read of it still drops its cached pages
// and reads what the server holds. A file whose state moved, one flushed by
// an earlier pass or another process, and one whose flush failed are flushed
// again: the record is this pass's own, it is kept only after a flush that
// answered 0, and it is forgotten when the pass ends and whenever the engine
// removes something of its own from the share (a file created after that
// could be given a removed one's inode number).
//
// Time stamps are coarse (a clock tick of a few milliseconds on many
// kernels, whole seconds on some shares): a write of the same size in the
// same tick as the file's last change leaves its state as it was, and would
// go unseen. Even then no copy is proven that the server lacks: the
// verification read drops the cached pages, and either reads around the
// cache (O_DIRECT writes cached bytes back first) or reads the cached bytes
// themselves, which must equal the verified ones, whose flush the server
// already answered. The decision depends on the files alone, never on the
// clock, so a run repeats the same calls (the reliability tests rely on it).

// A rename made by the engine itself stamps the renamed file with a new
// change time and pushes nothing: a file flushed in a state, then renamed by
// the engine and found after the rename in that very state but for its
// change time, is as clean as before (`renamed`). The rename itself is made
// durable by the flush of the folder it lands in, which is no file's record.
//
// Files only: a folder's flush commits its entries, which a later create or
// rename in it changes without touching the folder's own times everywhere.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace larkferry {

// Safe to use from several threads: the helpers that read a manifest's NAS
// files flush them.
class FlushedFiles {
 public:
  // Whether the regular file whose fstat or lstat is `info` was flushed by
  // this pass in exactly that state.
  bool clean(const struct stat& info) const;
  // Records the regular file just flushed whose fstat, taken on the flushed
  // descriptor before the flush, is `info`.
  void flushed(const struct stat& info);
  // The engine renamed a file whose lstat just before was `before`; `after`
  // is the lstat of its new name. When `before` was clean and `after` is the
  // same file of the same size and modification time, `after` is recorded
  // as flushed: only the change time the rename stamps differs.
  void renamed(const struct stat& before, const struct stat& after);
  void forget() {
    const std::lock_guard lock(mutex_);
    files_.clear();
  }

 private:
  struct State {
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    static State of(const struct stat& info);
    bool operator==(const State&) const = default;
  };

  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, State> files_;  // by device and inode
};

}  // namespace larkferry
