// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace larkferry::test {

namespace {

// What the child reports through the readiness pipe.
struct Report {
  int step = 0;  // 0: ready; otherwise which step of the setup failed
  int error = 0;
};

// Indexed by Report::step, so the order must match the numbers written in runChild; the parent
// itself fills in 5.
const char* const kStepNames[] = {"ready", "open",        "chdir",
                                  "mmap",  "parent gone", "exited before ready"};

void writeReport(int fd, Report report) {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor except the standard ones and `a`, `b`, so the child
// holds exactly what its setup opens.
void closeAllBut(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  // The guards skip empty ranges. With 4 and 5 kept, this closes 3, the middle range is skipped,
  // and the last call closes 6 and up.
  if (low > 3) {
    ::close_range(3, low - 1, 0);
  }
  if (high > low + 1) {
    ::close_range(low + 1, high - 1, 0);
  }
  ::close_range(high + 1, ~0U, 0);
}

// Runs in the forked child: only system calls from here on.
[[noreturn]] void runChild(const ChildSetup& setup, pid_t parent, int readyFd, int keepAliveFd) {
  // The test dying by a signal must take the child with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; a changed parent id
  // reveals that.
  if (::getppid() != parent) {
    writeReport(readyFd, {4, ESRCH});
    ::_exit(1);
  }
  closeAllBut(readyFd, keepAliveFd);
  // The descriptor is deliberately not stored or closed: it stays open until the child exits.
  if (!setup.openFile.empty() && ::open(setup.openFile.c_str(), O_RDONLY) < 0) {
    writeReport(readyFd, {1, errno});
    ::_exit(1);
  }
  if (!setup.workingFolder.empty() && ::chdir(setup.workingFolder.c_str()) != 0) {
    writeReport(readyFd, {2, errno});
    ::_exit(1);
  }
  if (!setup.mappedFile.empty()) {
    const int fd = ::open(setup.mappedFile.c_str(), O_RDONLY);
    // The mapping keeps the file in use after its descriptor is closed.
    if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) {
      writeReport(readyFd, {3, errno});
      ::_exit(1);
    }
    ::close(fd);
  }
  writeReport(readyFd, {0, 0});
  ::close(readyFd);
  char byte;
  while (::read(keepAliveFd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

ChildProcess::ChildProcess(const ChildSetup& setup) {
  int ready[2];
  int keepAlive[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  if (::pipe2(keepAlive, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    runChild(setup, parent, ready[1], keepAlive[0]);
  }
  // Saved at once, as the close calls below may overwrite errno.
  const int forkError = errno;
  ::close(ready[1]);
  ::close(keepAlive[0]);
  keepAlive_ = keepAlive[1];
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(keepAlive_);
    throw std::system_error(forkError, std::generic_category(), "fork");
  }

  Report report;
  ssize_t count;
  while ((count = ::read(ready[0], &report, sizeof report)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  // A child that dies before reporting closes the pipe, so read gives 0 bytes instead of a whole
  // Report.
  if (count != static_cast<ssize_t>(sizeof report)) {
    report = {5, ECHILD};
  }
  if (report.step != 0) {
    // A throwing constructor runs no destructor, so the child has to be reaped here.
    stop();
    throw std::system_error(report.error, std::generic_category(),
                            std::string("child process setup: ") + kStepNames[report.step]);
  }
}

ChildProcess::~ChildProcess() {
  stop();
}

void ChildProcess::stop() {
  if (keepAlive_ >= 0) {
    ::close(keepAlive_);
    keepAlive_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Forgetting the pid makes a second call harmless: once reaped, the number may belong to
    // another process.
    pid_ = -1;
  }
}

}  // namespace larkferry::test
