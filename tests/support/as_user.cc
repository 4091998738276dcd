// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/as_user.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace larkferry::test {

std::string runAsUser(const std::function<std::string()>& body, uid_t id) {
  int report[2];
  if (::pipe(report) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    int status = 0;
    // The group has to change first: once setuid has given up root, setgid to a foreign group
    // would be refused.
    if (::setgid(id) != 0 || ::setuid(id) != 0) {
      status = 2;
    } else {
      try {
        text = body();
      } catch (const std::exception& error) {
        text = error.what();
        status = 3;
      }
    }
    // An empty text counts as sent, since 0 bytes written equals its size. A short or failed write
    // replaces the status with 1, which the parent's default case handles.
    const bool sent =
        ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? status : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    throw std::runtime_error("the child running as user " + std::to_string(id) + " died");
  }
  switch (WEXITSTATUS(status)) {
    case 0:
      return text;
    case 2:
      throw std::runtime_error("the child could not become user " + std::to_string(id));
    case 3:
      throw std::runtime_error("the child running as user " + std::to_string(id) +
                               " threw: " + text);
    default:
      throw std::runtime_error("the child running as user " + std::to_string(id) +
                               " could not report");
  }
}

}  // namespace larkferry::test
