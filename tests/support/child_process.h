// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace larkferry::test {

// What a child sets up before it reports that it is ready. Empty paths are
// left out.
struct ChildSetup {
  std::filesystem::path openFile = {};       // opened read-only and kept open
  std::filesystem::path workingFolder = {};  // made the child's working folder
  std::filesystem::path mappedFile = {};     // mapped into memory, its descriptor closed
};

// A real process (forked from the test, without exec) that holds what its
// setup names and nothing else of the test's: it closes every descriptor it
// inherited. It lives until stop(), the destructor, or the death of the test
// process, so no child outlives a failed assertion or a crash.
class ChildProcess {
 public:
  // Returns once the child has applied `setup`. Throws std::system_error when
  // the child cannot be started or a step of the setup fails in it (with that
  // step's errno).
  explicit ChildProcess(const ChildSetup& setup);
  // Kills and reaps the child.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Kills the child and waits until it is gone from the process table. Does
  // nothing the second time.
  void stop();

 private:
  pid_t pid_ = -1;
  int keepAlive_ = -1;  // the child exits when it reads end-of-file here
};

}  // namespace larkferry::test
