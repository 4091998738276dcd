// SPDX-License-Identifier: GPL-3.0-or-later
// A desktop's worth of programs for bench/compare: PROCESSES processes, each
// mapping the FILES files of FOLDER into its memory (their descriptors
// closed, as a program maps its libraries and fonts), and nothing else. The
// in-use test reads what every process maps, so its cost grows with them.
//
// Usage: process_load PROCESSES FILES FOLDER
// Creates FOLDER/mapped-N (4 KiB each) where missing, starts the processes,
// prints "ready" once every one of them holds its mappings, and waits. The
// processes end with it (SIGTERM, or however it ends).

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "process_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string fileName(const std::string& folder, int index) {
  return folder + "/mapped-" + std::to_string(index);
}

void createFiles(const std::string& folder, int files) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    fail("mkdir " + folder);
  }
  const std::string page(4096, 'm');
  for (int index = 0; index < files; ++index) {
    const std::string name = fileName(folder, index);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      fail("create " + name);
    }
    if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
      fail("write " + name);
    }
    ::close(fd);
  }
}

// In the child: maps every file, tells the parent on `ready`, and sleeps
// until the parent ends.
[[noreturn]] void holdMappings(const std::string& folder, int files, pid_t parent, int ready) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    ::_exit(1);
  }
  for (int index = 0; index < files; ++index) {
    const int fd = ::open(fileName(folder, index).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) {
      ::_exit(1);
    }
    ::close(fd);
  }
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) {
    ::_exit(1);
  }
  ::close(ready);
  for (;;) {
    ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: process_load PROCESSES FILES FOLDER\n");
    return 2;
  }
  const int processes = std::atoi(argv[1]);
  const int files = std::atoi(argv[2]);
  const std::string folder = argv[3];
  createFiles(folder, files);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  const pid_t self = ::getpid();
  for (int started = 0; started < processes; ++started) {
    const pid_t child = ::fork();
    if (child < 0) {
      fail("fork");
    }
    if (child == 0) {
      ::close(ready[0]);
      holdMappings(folder, files, self, ready[1]);
    }
  }
  ::close(ready[1]);
  for (int told = 0; told < processes;) {
    char byte;
    const ssize_t got = ::read(ready[0], &byte, 1);
    if (got == 1) {
      ++told;
    } else if (got == 0 || errno != EINTR) {
      std::fprintf(stderr, "process_load: a process could not map its files\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
