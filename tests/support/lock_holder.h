// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace larkferry::test {

// Another process holding an exclusive flock on a file: util-linux's flock(1)
// takes the lock without waiting and then becomes a sleeping shell, which
// keeps the locked descriptor until this object kills it.
class LockHolder {
 public:
  // Returns once the other process holds the lock on `file` (created when
  // missing). Throws std::runtime_error when it cannot take the lock within
  // ten seconds.
  explicit LockHolder(const std::filesystem::path& file);
  // Kills the process and reaps it; the lock is free afterwards.
  ~LockHolder();

  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace larkferry::test
