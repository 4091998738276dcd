// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace larkferry::test {

namespace {

// Reads errno at the moment of the call, so code that still has to close a descriptor builds the
// error first and throws it afterwards.
std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes, bool clean) {
  std::vector<std::string> variables;
  for (char** entry = clean ? nullptr : environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (!changes.contains(name)) {
      variables.push_back(variable);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      variables.push_back(name + "=" + *value);
    }
  }
  return variables;
}

// A pseudo-terminal in raw mode: the master end for the test, the other end
// for the program. Returns {master, terminal}.
std::pair<int, int> openTerminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    throw systemError("posix_openpt");
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    const auto error = systemError("pseudo-terminal setup");
    ::close(master);
    throw error;
  }
  const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    const auto error = systemError(std::string("open ") + name);
    ::close(master);
    throw error;
  }
  termios mode{};
  // Raw mode stops the terminal from turning "\n" into "\r\n", so the test reads the bytes as
  // written. A failure here is tolerated and leaves the default mode.
  if (::tcgetattr(terminal, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);
  }
  return {master, terminal};
}

}  // namespace

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               const ProgramOptions& options)
    : ownProcessGroup_(options.ownProcessGroup) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw systemError("pipe");
  }
  int err[2] = {-1, -1};
  if (options.mergeOutput) {
    err[0] = -1;
  } else if (options.terminalStderr) {
    std::tie(err[0], err[1]) = openTerminal();
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    throw systemError("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.mergeOutput ? out[1] : err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> variables =
      environmentWith(options.environment, options.cleanEnvironment);
  std::vector<char*> envp;
  for (auto& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  const int spawnError =
      ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (err[1] >= 0) {
    ::close(err[1]);
  }
  if (spawnError != 0) {
    ::close(out[0]);
    if (err[0] >= 0) {
      ::close(err[0]);
    }
    pid_ = -1;
    throw std::system_error(spawnError, std::generic_category(), "start " + program.string());
  }
  reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { collect(outFd, errFd); });
}

RunningProgram::~RunningProgram() {
  if (!status_ && pid_ > 0) {
    ::kill(ownProcessGroup_ ? -pid_ : pid_, SIGKILL);
    wait();
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

void RunningProgram::collect(int outFd, int errFd) {
  // poll passes over a negative descriptor: with merged output, only one.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = errFd < 0 ? 1 : 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        // End of a pipe, or EIO from a terminal whose other end is closed.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      const std::lock_guard lock(mutex_);
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void RunningProgram::signal(int number) const {
  if (::kill(pid_, number) != 0) {
    throw systemError("kill");
  }
}

bool RunningProgram::waitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& ready,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `ready` runs with mutex_ held, so it must not call standardOutput or standardError, which lock
  // the same mutex.
  changed_.wait_for(lock, timeout, [&] { return ready(out_, err_) || closed_; });
  // Asked again because the wait may have ended through closed_ or the timeout.
  return ready(out_, err_);
}

int RunningProgram::wait(std::chrono::milliseconds timeout) {
  if (status_) {
    return *status_;
  }
  // The whole group when it has one of its own.
  const pid_t target = ownProcessGroup_ ? -pid_ : pid_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      break;
    }
    if (done < 0 && errno != EINTR) {
      throw systemError("waitpid");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut_ = true;
      ::kill(target, SIGKILL);
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ownProcessGroup_) {
    // Nothing the program started may outlive it, nor hold its pipes open.
    ::kill(target, SIGKILL);
  }
  signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (reader_.joinable()) {
    reader_.join();
  }
  return *status_;
}

std::string RunningProgram::standardOutput() const {
  const std::lock_guard lock(mutex_);
  return out_;
}

std::string RunningProgram::standardError() const {
  const std::lock_guard lock(mutex_);
  return err_;
}

ProgramResult RunningProgram::finish(std::chrono::milliseconds timeout) {
  ProgramResult result;
  result.status = wait(timeout);
  result.signal = signal_;
  result.timedOut = timedOut_;
  result.out = standardOutput();
  result.err = standardError();
  return result;
}

std::string ProgramResult::describe() const {
  if (timedOut) {
    return "timed out";
  }
  if (signal != 0) {
    return "signal " + std::to_string(signal);
  }
  return "exit " + std::to_string(status);
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const ProgramOptions& options) {
  RunningProgram running(program, arguments, options);
  return running.finish(options.timeout);
}

}  // namespace larkferry::test
