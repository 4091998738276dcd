// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace larkferry::test {

namespace {

constexpr int kReadyTimeoutMs = 10'000;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

LockHolder::LockHolder(const std::filesystem::path& file) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    throwErrno("pipe2");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    const int error = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    // In the child only async-signal-safe calls until exec.
    ::dup2(ready[1], STDOUT_FILENO);
    // --no-fork: the shell (then sleep) is the very process holding the lock,
    // so killing one pid frees it.
    ::execlp("flock", "flock", "--nonblock", "--no-fork", file.c_str(), "sh", "-c",
             "echo locked; exec sleep 600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string said;
  for (;;) {
    pollfd watched{ready[0], POLLIN, 0};
    const int polled = ::poll(&watched, 1, kReadyTimeoutMs);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    char buffer[64];
    const ssize_t got = polled > 0 ? ::read(ready[0], buffer, sizeof buffer) : 0;
    if (got > 0) {
      said.append(buffer, static_cast<std::size_t>(got));
      if (said.find("locked\n") != std::string::npos) {
        break;
      }
      continue;
    }
    // Timed out, or flock ended without saying it holds the lock.
    ::close(ready[0]);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    throw std::runtime_error("flock(1) could not take the lock on " + file.string() +
                             " (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
  }
  ::close(ready[0]);
}

LockHolder::~LockHolder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace larkferry::test
