/*
 * Spawns a program with both output streams sent into one pipe, collects everything it prints and
 * turns its end into a single status number. The parent closes its write end right after spawning,
 * since the read loop ends only when no writer is left. That includes descendants that inherited
 * the streams, so a background process can delay the return.
 */
#include "support/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/utf8.h"

extern char** environ;

namespace larkferry::test {

CommandResult command(const std::string& program, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not create a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates lose close-on-exec and survive into the program, while the original pipe ends
  // close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t child = 0;
  const int spawnError =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // posix_spawn returns its error number directly, so errno is not consulted here.
  if (spawnError != 0) {
    ::close(pipeEnds[0]);
    throw std::system_error(spawnError, std::generic_category(), "Could not start " + program);
  }

  // Read to the end before waiting, so a child with much to say never blocks
  // on a full pipe.
  std::string output;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "Could not wait for " + program);
    }
  }
  // An exit with 3 gives 3, while death by SIGKILL (9) gives 137.
  const std::int32_t exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return CommandResult{exitStatus, displayableUTF8(output)};
}

}  // namespace larkferry::test
