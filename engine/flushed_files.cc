// SPDX-License-Identifier: GPL-3.0-or-later
// The flushed-file record of a pass: see engine/flushed_files.h.

#include "engine/flushed_files.h"

namespace larkferry {

// Keeps one state per device and inode, built from fstat's size and times, and answers whether a
// file still matches it.
FlushedFiles::State FlushedFiles::State::of(const struct stat& info) {
  return State{static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
               info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

bool FlushedFiles::clean(const struct stat& info) const {
  if (!S_ISREG(info.st_mode)) {
    return false;
  }
  const std::lock_guard lock(mutex_);
  const auto found = files_.find(
      {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
  // An unrecorded file or a single differing field gives false: the same size with a change time
  // one nanosecond later means another flush.
  return found != files_.end() && found->second == State::of(info);
}

void FlushedFiles::flushed(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    return;
  }
  const std::lock_guard lock(mutex_);
  // Replaces the file's earlier state.
  files_[{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}] =
      State::of(info);
}

void FlushedFiles::renamed(const struct stat& before, const struct stat& after) {
  if (!S_ISREG(before.st_mode) || !S_ISREG(after.st_mode) || before.st_dev != after.st_dev ||
      before.st_ino != after.st_ino) {
    return;
  }
  const State was = State::of(before);
  const State now = State::of(after);
  if (now.size != was.size || now.modifiedSeconds != was.modifiedSeconds ||
      now.modifiedNanoseconds != was.modifiedNanoseconds) {
    return;
  }
  const std::lock_guard lock(mutex_);
  const auto found = files_.find(
      {static_cast<std::uint64_t>(before.st_dev), static_cast<std::uint64_t>(before.st_ino)});
  if (found != files_.end() && found->second == was) {
    found->second = now;
  }
}

}  // namespace larkferry
