// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/traced_run.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace larkferry::test {

namespace fs = std::filesystem;

const char* const kFileSystemCalls =
    "openat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,symlink,symlinkat,"
    "link,linkat,write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,ftruncate,"
    "truncate,fallocate,fsync,fdatasync,sync_file_range,fchmod,fchmodat,chmod,fchown,fchownat,"
    "chown,lchown,fsetxattr,setxattr,lsetxattr,fremovexattr,removexattr,lremovexattr,utimensat,"
    "close,flock";

namespace {

std::string faultExpression(const Fault& fault) {
  std::string expression = "inject=" + fault.syscall + ":" + fault.action;
  if (fault.occurrence > 0) {
    expression += ":when=" + std::to_string(fault.occurrence) + (fault.persistent ? "+" : "");
  }
  return expression;
}

}  // namespace

int RunOutcome::faultedThread() const {
  const auto hit = std::find_if(supervised.begin(), supervised.end(),
                                [](const SupervisedCall& call) { return call.faulted; });
  return hit == supervised.end() ? -1 : hit->ownThread;
}

RunOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::vector<std::string>& environment) {
  ProgramOptions options{.ownProcessGroup = true, .timeout = limit};
  for (const std::string& variable : environment) {
    const std::size_t equals = variable.find('=');
    options.environment[variable.substr(0, equals)] =
        equals == std::string::npos ? "" : variable.substr(equals + 1);
  }
  RunOutcome outcome;
  static_cast<ProgramResult&>(outcome) =
      runProgram(argv.front(), {argv.begin() + 1, argv.end()}, options);
  return outcome;
}

int TracedCall::firstNumber() const {
  try {
    std::size_t used = 0;
    const int value = std::stoi(arguments, &used);
    return used > 0 ? value : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string TracedCall::firstString() const {
  const auto open = arguments.find('"');
  if (open == std::string::npos) {
    return "";
  }
  std::size_t at = open + 1;
  while (at < arguments.size() && arguments[at] != '"') {
    at += arguments[at] == '\\' ? 2 : 1;
  }
  return arguments.substr(open + 1, at - open - 1);
}

namespace {

// `path` with the parts that differ from run to run replaced: the world's
// folder `root`, receipt ids, temporary-file suffixes, and the name of a
// world's folders on a real share, which lie outside its root under a name
// made anew for every run.
std::string withPlaceholders(std::string path, const fs::path& root) {
  const std::string prefix = root.string();
  if (!prefix.empty() && path.starts_with(prefix)) {
    path = "<root>" + path.substr(prefix.size());
  }
  static const std::regex id("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  static const std::regex temporary("(\\.json)\\.[A-Za-z0-9]{6}$");
  static const std::regex world("larkferry-test-[A-Za-z0-9]{6}");
  path = std::regex_replace(path, id, "<id>");
  path = std::regex_replace(path, temporary, "$1.<tmp>");
  return std::regex_replace(path, world, "larkferry-test-<world>");
}

}  // namespace

std::string TracedCall::step(const fs::path& root) const {
  // A write is known by its descriptor: what it writes holds the time.
  const bool writes = name.find("write") != std::string::npos;
  // The in-use scan opens /proc/<pid> by its number alone, and the numbers
  // inside the namespace depend on how strace started the program.
  static const std::regex processNumber("^[0-9]+$");
  const std::string path = std::regex_replace(
      writes ? std::to_string(firstNumber()) : firstString(), processNumber, "<pid>");
  return name + "(" + withPlaceholders(path, root) + ")";
}

namespace {

// Splits "PID  rest" into the PID (0 when the line has none) and the rest.
std::pair<int, std::string> threadAndText(const std::string& line) {
  std::size_t at = 0;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) {
    ++at;
  }
  const int thread = at > 0 ? std::stoi(line.substr(0, at)) : 0;
  while (at < line.size() && line[at] == ' ') {
    ++at;
  }
  return {thread, line.substr(at)};
}

// "name(arguments) = result", or "name(arguments <unfinished ...>" for a
// call the thread never returned from; false for any other line.
bool parseCall(const std::string& text, TracedCall& call) {
  const auto open = text.find('(');
  if (text.starts_with("+++") || text.starts_with("---") || text.starts_with("<...") ||
      open == std::string::npos) {
    return false;
  }
  call.name = text.substr(0, open);
  if (call.name == "???") {
    // A thread killed while stopped at the entry of a call strace had not
    // decoded yet: the kernel never ran it, so it is no call of the run.
    return false;
  }
  // strace pads before " = " to line results up; no result holds " = ".
  const auto equals = text.rfind(" = ");
  const auto close = equals == std::string::npos ? equals : text.rfind(')', equals);
  if (close == std::string::npos || close < open) {
    call.arguments = text.substr(open + 1);
    const auto unfinished = call.arguments.rfind(" <unfinished ...>");
    if (unfinished != std::string::npos) {
      call.arguments.resize(unfinished);
    }
    call.result = "?";
  } else {
    call.arguments = text.substr(open + 1, close - open - 1);
    call.result = text.substr(equals + 3);
  }
  return true;
}

}  // namespace

std::vector<TracedCall> readTrace(const fs::path& log) {
  std::ifstream file(log);
  if (!file) {
    throw std::runtime_error("Could not read the trace " + log.string());
  }
  std::vector<TracedCall> calls;
  // Per thread: the call it left unfinished (another thread's line came
  // between its start and its end), and what it has called so far.
  std::map<int, std::pair<std::size_t, std::string>> unfinished;
  std::map<std::pair<int, std::string>, int> seen;
  std::map<int, int> ordinals;
  std::string line;
  while (std::getline(file, line)) {
    const auto [thread, text] = threadAndText(line);
    if (text.starts_with("<... ")) {
      // "<... name resumed>rest": the end of the thread's unfinished call.
      const auto pending = unfinished.find(thread);
      const auto marker = text.find("resumed>");
      if (pending == unfinished.end() || marker == std::string::npos) {
        continue;
      }
      TracedCall whole;
      const std::string joined = pending->second.second + text.substr(marker + 8);
      if (parseCall(joined, whole)) {
        TracedCall& call = calls[pending->second.first];
        call.arguments = whole.arguments;
        call.result = whole.result;
      }
      unfinished.erase(pending);
      continue;
    }
    TracedCall call;
    if (!parseCall(text, call)) {
      continue;
    }
    call.thread = thread;
    call.threadOrdinal = ordinals.emplace(thread, static_cast<int>(ordinals.size())).first->second;
    call.occurrence = ++seen[{thread, call.name}];
    if (call.result == "?") {
      const auto open = text.find('(');
      std::string head = text;
      const auto tail = head.rfind(" <unfinished ...>");
      if (tail != std::string::npos) {
        head.resize(tail);
      }
      unfinished[thread] = {calls.size(), head.substr(0, open + 1) + head.substr(open + 1)};
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string normalizedPath(const std::string& path, const fs::path& root) {
  static const std::regex process("^/proc/[0-9]+");
  static const std::regex numbered("^(pipe|socket|anon_inode):\\[[0-9]+\\]");
  std::string text = withPlaceholders(path, root);
  text = std::regex_replace(text, process, "/proc/<pid>");
  return std::regex_replace(text, numbered, "$1:[]");
}

RunOutcome runTraced(const TraceRequest& request) {
  std::unique_ptr<CallSupervisor> supervisor;
  if (!request.aimed.empty() || request.observe) {
    supervisor = std::make_unique<CallSupervisor>(
        request.aimed,
        request.normalizePath ? request.normalizePath
                              : std::function<std::string(const std::string&)>(
                                    [](const std::string& path) { return path; }),
        request.observe ? CallSupervisor::aimable() : std::vector<std::string>{});
  }
  std::vector<std::string> argv;
  if (request.ownProcessNamespace) {
    argv = {"unshare", "--pid", "--fork", "--mount-proc"};
  }
  argv.push_back("strace");
  // seccomp-bpf stops the program only at traced calls, which makes tracing
  // a few calls of a busy program cheap. But strace then meets a call at a
  // seccomp event, where the kernel ignores a signal to inject: a run that
  // must die at a call is stopped at every call instead.
  const bool signals =
      std::any_of(request.faults.begin(), request.faults.end(),
                  [](const Fault& fault) { return fault.action.starts_with("signal="); });
  // The supervisor's filter would take the calls it is handed before a
  // filter of strace's saw them.
  if (!signals && !supervisor) {
    argv.push_back("--seccomp-bpf");
  }
  argv.insert(argv.end(), {"-f", "-qq", "-e", "signal=none", "-o",
                           request.log.empty() ? "/dev/null" : request.log.string(), "-e",
                           "trace=" + request.syscalls});
  for (const auto& fault : request.faults) {
    argv.insert(argv.end(), {"-e", faultExpression(fault)});
  }
  argv.insert(argv.end(), request.options.begin(), request.options.end());
  for (const auto& path : request.paths) {
    argv.insert(argv.end(), {"-P", path});
  }
  for (const auto& variable : request.environment) {
    argv.insert(argv.end(), {"-E", variable});
  }
  argv.push_back("--");
  if (supervisor) {
    const std::vector<std::string> launcher = supervisor->launcher();
    argv.insert(argv.end(), launcher.begin(), launcher.end());
  }
  argv.insert(argv.end(), request.command.begin(), request.command.end());
  RunOutcome outcome = runCommand(argv, request.limit);
  if (supervisor) {
    outcome.supervised = supervisor->finish();
  }
  return outcome;
}

std::string tracingUnavailable() {
  static const std::string reason = [] {
    try {
      const RunOutcome traced = runCommand({"unshare", "--pid", "--fork", "--mount-proc", "strace",
                                            "-qq", "-o", "/dev/null", "true"},
                                           std::chrono::seconds(30));
      if (traced.status == 0) {
        return std::string();
      }
      return "strace in a new PID namespace does not work here (" + traced.describe() +
             "): " + traced.err;
    } catch (const std::exception& error) {
      return std::string("strace or unshare cannot be started: ") + error.what();
    }
  }();
  return reason;
}

}  // namespace larkferry::test
