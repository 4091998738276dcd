// SPDX-License-Identifier: GPL-3.0-or-later
// Starts a program with some of its system calls handed to a supervisor.
//
//   notify_launcher SOCKET NUMBERS -- PROGRAM [ARGUMENT...]
//
// Installs a seccomp filter that sends every call whose number is in NUMBERS
// (comma-separated) to a user-notification listener, hands that listener to
// the supervisor over the Unix socket SOCKET (a descriptor number), and
// executes PROGRAM in its own place. The filter stays with PROGRAM and every
// thread and process it starts.
//
// It makes none of the file-system calls the reliability tests trace: under
// strace its pid becomes the program's without a traced call in between.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/descriptor_message.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "notify_launcher: %s: %s\n", what, std::strerror(errno));
  return 127;
}

std::vector<unsigned> numbers(const std::string& list) {
  std::vector<unsigned> result;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = list.find(',', at);
    result.push_back(static_cast<unsigned>(
        std::stoul(list.substr(at, comma == std::string::npos ? comma : comma - at))));
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: notify_launcher SOCKET NUMBERS -- PROGRAM [ARGUMENT...]\n");
    return 127;
  }
  const int socket = std::atoi(argv[1]);
  const std::vector<unsigned> chosen = numbers(argv[2]);

  // Another architecture's calls (a 32-bit one, say) pass untouched: their
  // numbers mean other calls.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const unsigned number : chosen) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("prctl");
  }
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) {
    return fail("seccomp");
  }
  if (!larkferry::test::DescriptorMessage().send(socket, static_cast<int>(listener))) {
    return fail("sendmsg");
  }
  // Closed by the exec, not by a call of its own (see the top of this file).
  ::fcntl(static_cast<int>(listener), F_SETFD, FD_CLOEXEC);
  ::fcntl(socket, F_SETFD, FD_CLOEXEC);
  ::execvp(argv[4], argv + 4);
  return fail(argv[4]);
}
