// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/call_supervisor.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/descriptor_message.h"

namespace larkferry::test {

namespace {

// Where a call names its file: by a descriptor, by a path relative to a
// folder descriptor, or by a path alone (relative to the working folder).
enum class Naming { descriptor, atPath, path };

struct CallKind {
  int number;
  Naming naming;
  int first;   // the descriptor's or the path's argument
  int second;  // atPath: the path's argument after the folder's
};

// The calls the reliability tests trace that name a file, and which of their
// arguments does: for a call naming two (a rename, a link) the first, for a
// link made by symlink the new link, as neither side needs more.
const std::map<std::string, CallKind>& callKinds() {
  static const std::map<std::string, CallKind> kinds = {
      {"openat", {SYS_openat, Naming::atPath, 0, 1}},
      {"mkdirat", {SYS_mkdirat, Naming::atPath, 0, 1}},
      {"unlinkat", {SYS_unlinkat, Naming::atPath, 0, 1}},
      {"renameat", {SYS_renameat, Naming::atPath, 0, 1}},
      {"renameat2", {SYS_renameat2, Naming::atPath, 0, 1}},
      {"linkat", {SYS_linkat, Naming::atPath, 0, 1}},
      {"symlinkat", {SYS_symlinkat, Naming::atPath, 1, 2}},
      {"fchmodat", {SYS_fchmodat, Naming::atPath, 0, 1}},
      {"fchownat", {SYS_fchownat, Naming::atPath, 0, 1}},
      {"utimensat", {SYS_utimensat, Naming::atPath, 0, 1}},
      {"mkdir", {SYS_mkdir, Naming::path, 0, 0}},
      {"rename", {SYS_rename, Naming::path, 0, 0}},
      {"unlink", {SYS_unlink, Naming::path, 0, 0}},
      {"rmdir", {SYS_rmdir, Naming::path, 0, 0}},
      {"link", {SYS_link, Naming::path, 0, 0}},
      {"symlink", {SYS_symlink, Naming::path, 1, 0}},
      {"truncate", {SYS_truncate, Naming::path, 0, 0}},
      {"chmod", {SYS_chmod, Naming::path, 0, 0}},
      {"chown", {SYS_chown, Naming::path, 0, 0}},
      {"lchown", {SYS_lchown, Naming::path, 0, 0}},
      {"setxattr", {SYS_setxattr, Naming::path, 0, 0}},
      {"lsetxattr", {SYS_lsetxattr, Naming::path, 0, 0}},
      {"removexattr", {SYS_removexattr, Naming::path, 0, 0}},
      {"lremovexattr", {SYS_lremovexattr, Naming::path, 0, 0}},
      {"close", {SYS_close, Naming::descriptor, 0, 0}},
      {"fsync", {SYS_fsync, Naming::descriptor, 0, 0}},
      {"fdatasync", {SYS_fdatasync, Naming::descriptor, 0, 0}},
      {"sync_file_range", {SYS_sync_file_range, Naming::descriptor, 0, 0}},
      {"flock", {SYS_flock, Naming::descriptor, 0, 0}},
      {"write", {SYS_write, Naming::descriptor, 0, 0}},
      {"pwrite64", {SYS_pwrite64, Naming::descriptor, 0, 0}},
      {"writev", {SYS_writev, Naming::descriptor, 0, 0}},
      {"pwritev", {SYS_pwritev, Naming::descriptor, 0, 0}},
      {"pwritev2", {SYS_pwritev2, Naming::descriptor, 0, 0}},
      {"copy_file_range", {SYS_copy_file_range, Naming::descriptor, 2, 0}},
      {"sendfile", {SYS_sendfile, Naming::descriptor, 0, 0}},
      {"ftruncate", {SYS_ftruncate, Naming::descriptor, 0, 0}},
      {"fallocate", {SYS_fallocate, Naming::descriptor, 0, 0}},
      {"fchmod", {SYS_fchmod, Naming::descriptor, 0, 0}},
      {"fchown", {SYS_fchown, Naming::descriptor, 0, 0}},
      {"fsetxattr", {SYS_fsetxattr, Naming::descriptor, 0, 0}},
      {"fremovexattr", {SYS_fremovexattr, Naming::descriptor, 0, 0}},
  };
  return kinds;
}

std::system_error systemError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::string linkTarget(const std::string& link) {
  char text[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), text, sizeof text);
  return length < 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

// The string at `address` in `thread`'s memory, up to its NUL.
std::string stringAt(pid_t thread, std::uint64_t address) {
  const std::string memory = "/proc/" + std::to_string(thread) + "/mem";
  const int file = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return {};
  }
  std::string text;
  char chunk[256];
  while (text.size() < PATH_MAX) {
    const ssize_t got =
        ::pread(file, chunk, sizeof chunk, static_cast<off_t>(address + text.size()));
    if (got <= 0) {
      break;
    }
    const auto* end =
        static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(got)));
    if (end != nullptr) {
      text.append(chunk, static_cast<std::size_t>(end - chunk));
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(file);
  return text;
}

// The file a call names, as the kernel sees it from `thread`.
std::string namedPath(pid_t thread, const CallKind& kind, const __u64* arguments) {
  const std::string process = "/proc/" + std::to_string(thread);
  const auto descriptorPath = [&](__u64 descriptor) {
    const int number = static_cast<int>(descriptor);
    return number == AT_FDCWD ? linkTarget(process + "/cwd")
                              : linkTarget(process + "/fd/" + std::to_string(number));
  };
  if (kind.naming == Naming::descriptor) {
    return descriptorPath(arguments[kind.first]);
  }
  const __u64 folder = kind.naming == Naming::atPath ? arguments[kind.first] : AT_FDCWD;
  const __u64 name = arguments[kind.naming == Naming::atPath ? kind.second : kind.first];
  const std::string text = name == 0 ? std::string() : stringAt(thread, name);
  if (text.starts_with('/')) {
    return text;
  }
  const std::string base = descriptorPath(folder);
  return text.empty() ? base : base + "/" + text;
}

// The innermost of a thread's ids: what it is called in its own PID namespace.
pid_t ownThreadId(pid_t thread) {
  std::ifstream status("/proc/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("NSpid:")) {
      std::istringstream ids(line.substr(6));
      pid_t id = 0;
      pid_t last = 0;
      while (ids >> id) {
        last = id;
      }
      return last;
    }
  }
  return 0;
}

// Waits until `descriptor` is readable or has hung up (true), or `stop` is
// written (false).
bool waitFor(int descriptor, int stop) {
  pollfd watched[2] = {{descriptor, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    return watched[1].revents == 0;
  }
}

}  // namespace

std::vector<std::string> CallSupervisor::aimable() {
  std::vector<std::string> names;
  for (const auto& [name, kind] : callKinds()) {
    names.push_back(name);
  }
  return names;
}

CallSupervisor::CallSupervisor(std::vector<AimedFault> faults,
                               std::function<std::string(const std::string&)> normalize,
                               const std::vector<std::string>& observed)
    : faults_(std::move(faults)), normalize_(std::move(normalize)) {
  std::vector<std::string> handed = observed;
  for (const AimedFault& fault : faults_) {
    handed.push_back(fault.syscall);
  }
  for (const std::string& name : handed) {
    const auto kind = callKinds().find(name);
    if (kind == callKinds().end()) {
      throw std::invalid_argument("no file to aim at in a call of " + name);
    }
    if (std::find(numbers_.begin(), numbers_.end(), kind->second.number) == numbers_.end()) {
      numbers_.push_back(kind->second.number);
    }
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    throw systemError("socketpair");
  }
  ours_ = ends[0];
  theirs_ = ends[1];
  // The launcher's end is inherited through strace by the launcher.
  ::fcntl(theirs_, F_SETFD, 0);
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    throw systemError("pipe2");
  }
  thread_ = std::thread([this] { supervise(); });
}

CallSupervisor::~CallSupervisor() {
  finish();
  for (const int descriptor : {ours_, theirs_, stop_[0], stop_[1]}) {
    if (descriptor >= 0) {
      ::close(descriptor);
    }
  }
}

std::vector<std::string> CallSupervisor::launcher() const {
  std::string numbers;
  for (const int number : numbers_) {
    numbers += (numbers.empty() ? "" : ",") + std::to_string(number);
  }
  return {LARKFERRY_NOTIFY_LAUNCHER, std::to_string(theirs_), numbers, "--"};
}

std::vector<SupervisedCall> CallSupervisor::finish() {
  if (thread_.joinable()) {
    // The program has ended: the listener has hung up, or never came.
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stop_[1], &byte, 1);
    thread_.join();
  }
  return calls_;
}

void CallSupervisor::supervise() {
  int listener = -1;
  if (!waitFor(ours_, stop_[0]) || !DescriptorMessage().receive(ours_, listener)) {
    return;
  }
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    ::close(listener);
    return;
  }
  const auto request =
      std::make_unique<char[]>(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  const auto response = std::make_unique<char[]>(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  // The listener hangs up once every thread under the filter has ended; the
  // stop pipe is written only after the program has, so the calls it made
  // are all taken before that.
  for (;;) {
    pollfd watched[2] = {{listener, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      handle(listener, request.get(), response.get());
      continue;
    }
    if (watched[0].revents != 0 || watched[1].revents != 0) {
      break;
    }
  }
  ::close(listener);
}

void CallSupervisor::handle(int listener, void* requestBuffer, void* responseBuffer) {
  auto* request = static_cast<seccomp_notif*>(requestBuffer);
  std::memset(request, 0, sizeof *request);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
    return;  // the calling thread died meanwhile (ENOENT), or a signal came
  }
  const int number = request->data.nr;
  const auto kind = std::find_if(callKinds().begin(), callKinds().end(),
                                 [&](const auto& entry) { return entry.second.number == number; });
  SupervisedCall call;
  call.thread = static_cast<pid_t>(request->pid);
  call.ownThread = ownThreadId(call.thread);
  call.syscall = kind->first;
  call.path = normalize_(namedPath(call.thread, kind->second, request->data.args));

  auto* response = static_cast<seccomp_notif_resp*>(responseBuffer);
  std::memset(response, 0, sizeof *response);
  response->id = request->id;
  // What was read from the thread's memory is only its if it still waits.
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request->id) != 0) {
    return;
  }
  const int seen = ++counted_[{call.syscall, call.path}];
  call.occurrence = seen;

  const AimedFault* aimed = nullptr;
  for (const AimedFault& fault : faults_) {
    if (fault.syscall == call.syscall && fault.path == call.path && fault.occurrence == seen) {
      aimed = &fault;
    }
  }
  if (aimed != nullptr && aimed->meanwhile) {
    aimed->meanwhile();
    aimed = nullptr;
  }
  if (aimed != nullptr && aimed->signal != 0) {
    // To the calling thread's process; should its wait here be interrupted,
    // the call starts again after the handler and is handed over anew.
    ::kill(call.thread, aimed->signal);
    aimed = nullptr;
  }
  if (aimed != nullptr && aimed->error == 0) {
    call.faulted = true;
    calls_.push_back(call);
    // The call waits here until answered; killed meanwhile, it never happens.
    ::kill(call.thread, SIGKILL);
    return;
  }
  if (aimed != nullptr) {
    call.faulted = true;
    response->error = -aimed->error;
    if (aimed->persistent) {
      persistentError_ = aimed->error;
      persistentCall_ = aimed->syscall;
    }
  } else if (persistentError_ != 0 && call.syscall == persistentCall_) {
    call.faulted = true;
    response->error = -persistentError_;
  } else {
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  }
  calls_.push_back(call);
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
}

}  // namespace larkferry::test
