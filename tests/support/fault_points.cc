// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fault_points.h"

#include <algorithm>
#include <map>
#include <set>

#include "support/open_descriptors.h"

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// Calls that change the disk when they succeed, whatever their arguments.
const std::set<std::string> kChanging = {
    "mkdir",     "mkdirat",      "rename",      "renameat",     "renameat2", "unlink",
    "unlinkat",  "rmdir",        "symlink",     "symlinkat",    "link",      "linkat",
    "ftruncate", "truncate",     "fallocate",   "fchmod",       "fchmodat",  "chmod",
    "fchown",    "fchownat",     "chown",       "lchown",       "fsetxattr", "setxattr",
    "lsetxattr", "fremovexattr", "removexattr", "lremovexattr", "utimensat"};
// Kept apart from kChanging because the name alone does not settle it: changesDisk also asks
// whether the descriptor is a file and whether any bytes were written.
const std::set<std::string> kWriting = {"write",    "pwrite64",        "writev",  "pwritev",
                                        "pwritev2", "copy_file_range", "sendfile"};

// The flags of an openat: the text after its path.
std::string openFlags(const TracedCall& call) {
  // Skips the three characters that end the path. From `AT_FDCWD, "/a/b", O_WRONLY|O_CREAT, 0600`
  // it returns `O_WRONLY|O_CREAT, 0600`: a mode stays in the text, which is harmless because
  // callers search for flag names or use the whole as a label.
  const auto close = call.arguments.find("\", ");
  return close == std::string::npos ? "" : call.arguments.substr(close + 3);
}

bool opensToWrite(const TracedCall& call) {
  // O_CREAT and O_TRUNC count even without a write mode, since such an open can itself alter the
  // disk. The close of that descriptor is then not treated as read-only.
  const std::string flags = openFlags(call);
  return flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
         flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos;
}

bool loaderOpen(const TracedCall& call) {
  // Matches versioned libraries such as libc.so.6 through the inner ".so." and plain ones through
  // the ending.
  const std::string path = call.firstString();
  return call.name == "openat" && (path == "/etc/ld.so.cache" ||
                                   path.find(".so.") != std::string::npos || path.ends_with(".so"));
}

// The descriptor a write-like call writes to: copy_file_range's is its third.
int writtenDescriptor(const TracedCall& call) {
  if (call.name != "copy_file_range" && call.name != "sendfile") {
    return call.firstNumber();
  }
  try {
    return std::stoi(call.arguments.substr(call.arguments.find(", ") + 2));
  } catch (const std::exception&) {
    return -1;
  }
}

// Which part of the world a path lies in, for telling kinds of calls apart.
std::string area(const std::string& path) {
  // The first matching part wins, so the order of the list matters. Parts are searched for
  // anywhere in the path because each world has its own root in front: `<root>/home/state/x` gives
  // "/home/state", `/etc/hosts` gives "elsewhere" and `payload` gives "relative".
  for (const char* part : {"/share/", "/home/Downloads", "/home/state", "/proc"}) {
    if (path.find(part) != std::string::npos) {
      return part;
    }
  }
  return path.starts_with('/') ? "elsewhere" : "relative";
}

// An errno added to errnosFor needs an entry here too, or place throws as soon as it builds an
// aimed fault with it.
int errnoNamed(const std::string& name) {
  static const std::map<std::string, int> numbers = {
      {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"ENOTCONN", ENOTCONN}, {"EEXIST", EEXIST},
      {"ENOLCK", ENOLCK}, {"EINVAL", EINVAL}, {"EPERM", EPERM},       {"EACCES", EACCES}};
  const auto found = numbers.find(name);
  if (found == numbers.end()) {
    throw std::invalid_argument("no errno named " + name);
  }
  return found->second;
}

// stoi reads only the leading number, so "-1 ENOENT" gives -1, and the "?" of an unfinished call
// throws and gives -1 as well. One test for a negative number therefore covers both.
int resultNumber(const TracedCall& call) {
  try {
    return std::stoi(call.result);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

void namePathsFor(TraceRequest& request, const TransferWorld& world) {
  const fs::path root = world.root();
  // The lambda holds its own copy of the root, so the request does not depend on the world for it.
  request.normalizePath = [root](const std::string& path) { return normalizedPath(path, root); };
}

void observeCalls(TraceRequest& request, const TransferWorld& world) {
  request.observe = true;
  namePathsFor(request, world);
}

FaultPoints::FaultPoints(const WorldMaker& makeWorld, const fs::path& scratch) {
  RunOutcome run;
  // The rename that publishes is the first one onto the share; the calls
  // before it are the same whether it then succeeds or answers EINVAL.
  {
    const auto world = makeWorld();
    const fs::path log = scratch / "reference.log";
    TraceRequest request = world->tracedPass(log, {});
    observeCalls(request, *world);
    run = runTraced(request);
    if (run.signal != 0 || run.timedOut) {
      throw std::runtime_error("The reference run failed: " + run.describe() + "\n" + run.err);
    }
    calls_ = readTrace(log);
    root_ = world->root();
    if (world->plan().renameRefused) {
      const std::string nas = world->share().nasFolder().string() + "/";
      for (const auto& call : calls_) {
        const auto second = call.arguments.find("AT_FDCWD, \"", call.arguments.find("\", "));
        if (call.name == "renameat2" && second != std::string::npos &&
            call.arguments.compare(second + 11, nas.size(), nas) == 0) {
          refusedRename_ = call.occurrence;
          break;
        }
      }
    }
  }
  if (refusedRename_) {
    const auto world = makeWorld();
    const fs::path log = scratch / "reference-refused.log";
    TraceRequest request =
        world->tracedPass(log, {Fault{"renameat2", "error=EINVAL", *refusedRename_}});
    observeCalls(request, *world);
    run = runTraced(request);
    if (run.signal != 0 || run.timedOut) {
      throw std::runtime_error("The reference run failed: " + run.describe() + "\n" + run.err);
    }
    calls_ = readTrace(log);
    root_ = world->root();
  }

  // Which descriptor each call uses, and what it was opened for.
  struct Opened {
    std::string path;
    bool writable = false;
  };
  OpenDescriptors<Opened> open;
  bool loader = true;
  readOnlyClose_.assign(calls_.size(), false);
  insideProc_.assign(calls_.size(), false);
  notAFile_.assign(calls_.size(), false);
  kind_.assign(calls_.size(), std::string());
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    const TracedCall& call = calls_[i];
    const Opened* used = open.find(call.firstNumber());
    kind_[i] = call.name + " " +
               area(call.name == "openat" || used == nullptr ? call.firstString() : used->path);
    if (call.name == "openat") {
      kind_[i] += " " + openFlags(call);
      if (loader && !loaderOpen(call)) {
        loader = false;
        firstOwn_ = i;
      }
      std::string path = call.firstString();
      if (!path.starts_with('/')) {
        const Opened* base = open.find(call.firstNumber());
        path = (base != nullptr ? base->path : std::string("?")) + "/" + path;
      }
      insideProc_[i] = path.starts_with("/proc/");
      if (const int descriptor = resultNumber(call); descriptor >= 0) {
        open.opened(descriptor, Opened{path, opensToWrite(call)});
      }
    } else if (call.name == "close") {
      const Opened* closed = open.find(call.firstNumber());
      notAFile_[i] = closed == nullptr;  // a pipe or an inherited descriptor
      readOnlyClose_[i] = closed != nullptr && !closed->writable;
      open.closed(call.firstNumber());
    } else if (kWriting.contains(call.name)) {
      notAFile_[i] = open.find(writtenDescriptor(call)) == nullptr;
    }
  }
  aims_ = aimsOf(calls_, run.supervised);
}

// Pairs the two records by position: the supervised calls are queued by thread and name, and each
// matching log line takes the next one of its queue.
std::vector<CallAim> aimsOf(const std::vector<TracedCall>& calls,
                            const std::vector<SupervisedCall>& supervised) {
  // The supervisor and strace see each thread's calls of one kind in the same
  // order; a call strace answered itself never reached the supervisor.
  std::map<std::pair<int, std::string>, std::vector<const SupervisedCall*>> handed;
  for (const SupervisedCall& call : supervised) {
    handed[{call.ownThread, call.syscall}].push_back(&call);
  }
  std::map<std::pair<int, std::string>, std::size_t> taken;
  std::vector<CallAim> aims(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const TracedCall& call = calls[i];
    // Skipped without advancing the queue. If a thread's log shows mkdir A, an injected mkdir B
    // and mkdir C, the supervisor holds only A and C, and C must still get the second record.
    if (call.injected()) {
      continue;
    }
    const auto list = handed.find({call.thread, call.name});
    std::size_t& next = taken[{call.thread, call.name}];
    // With no record left, the aim keeps its empty path, which tells place to let strace inject
    // the fault.
    if (list == handed.end() || next >= list->second.size()) {
      continue;
    }
    const SupervisedCall& match = *list->second[next++];
    aims[i] = CallAim{match.path, match.occurrence};
  }
  return aims;
}

// Judges the recorded outcome, not just the name: a call that failed or never returned left
// nothing behind. Both loops and place divide the run into stretches of equal disk state by this
// answer.
bool FaultPoints::changesDisk(std::size_t index) const {
  const TracedCall& call = calls_[index];
  if (call.failed() || call.result == "?") {
    return false;
  }
  if (kChanging.contains(call.name)) {
    return true;
  }
  if (call.name == "openat") {
    const std::string flags = openFlags(call);
    // The log does not tell whether the file existed already, so any successful open with O_CREAT
    // counts as a change. At worst that adds a point.
    return flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos;
  }
  if (kWriting.contains(call.name)) {
    return !notAFile_[index] && call.result != "0";
  }
  return false;  // close, fsync, fdatasync, flock, a read-only open
}

std::vector<std::size_t> FaultPoints::crashPoints() const {
  std::vector<std::size_t> points;
  bool classStarts = true;
  for (std::size_t i = firstOwn_; i < calls_.size(); ++i) {
    // A call on a pipe or an inherited descriptor (the program's output, the
    // sanitizer runtime's own pipe) is no step of the move: a crash there
    // leaves the disk a crash at the next call leaves, and how many of them
    // a run makes can follow its threads (the sanitizer's).
    if (notAFile_[i]) {
      // classStarts is left as it is, so a stretch that would begin here begins at the next call
      // on a file instead.
      continue;
    }
    if (fullReliabilityRun() || classStarts) {
      points.push_back(i);
    }
    // The next call starts a new state if this one changed the disk. For fsync, mkdir, close,
    // fsync, rename the points are the first fsync and the close: a crash at the close shows the
    // disk after the mkdir, which is also the disk before the rename.
    classStarts = changesDisk(i);
  }
  return points;
}

std::vector<std::size_t> FaultPoints::errorPoints(bool persistent) const {
  std::vector<std::size_t> points;
  std::set<std::string> seenInClass;
  for (std::size_t i = firstOwn_; i < calls_.size(); ++i) {
    const TracedCall& call = calls_[i];
    // Looks only at the entry directly before, so a different call in between ends the series. The
    // test i > 0 guards the index when firstOwn_ is 0.
    const bool repeatsFailedMkdir = call.name == "mkdir" && call.failed() && i > 0 &&
                                    calls_[i - 1].name == "mkdir" && calls_[i - 1].failed();
    const bool changes = changesDisk(i);
    bool chosen = !notAFile_[i];
    // The insert into seenInClass comes last in the condition, so a call ruled out earlier does
    // not use up its kind for a later one that qualifies.
    if (chosen && !fullReliabilityRun()) {
      // Of the calls that only read or flush, the first of each kind in a
      // stretch without changes stands for the rest: failing any of them
      // stops the same operation at the same state of the disk.
      chosen = changes || call.name == "flock" || (call.name == "close" && !readOnlyClose_[i]) ||
               (!persistent && !readOnlyClose_[i] && !insideProc_[i] && !repeatsFailedMkdir &&
                seenInClass.insert(kind_[i]).second);
    }
    if (chosen) {
      points.push_back(i);
    }
    // Cleared only after the changing call has been judged, so kinds seen before it may be chosen
    // again on the new state of the disk.
    if (changes) {
      seenInClass.clear();
    }
  }
  return points;
}

// The order of the branches matters: flock and openat are handled before the test for failure, and
// a failed call gets its own list whatever its name.
std::vector<std::string> FaultPoints::errnosFor(std::size_t index, bool persistent) const {
  const TracedCall& call = calls_[index];
  std::vector<std::string> errnos;
  if (call.name == "flock") {
    errnos = {"ENOLCK", "EIO"};
  } else if (call.name == "openat") {
    const std::string flags = openFlags(call);
    errnos = {"EIO", "ENOTCONN"};
    if (flags.find("O_CREAT") != std::string::npos) {
      errnos.push_back("ENOSPC");
    }
    // EEXIST is an answer an open gives only when it insists on creating the file.
    if (flags.find("O_EXCL") != std::string::npos) {
      errnos.push_back("EEXIST");
    }
  } else if (call.failed()) {
    // A mkdir of a folder that exists: answering EEXIST again tests nothing.
    errnos = {"EIO", "ENOSPC", "ENOTCONN"};
  } else if (call.name == "mkdir" || call.name == "mkdirat" || call.name == "symlink" ||
             call.name == "symlinkat" || call.name == "renameat2" || call.name == "link" ||
             call.name == "linkat") {
    errnos = {"EIO", "ENOSPC", "ENOTCONN", "EEXIST"};
  } else if (call.name == "unlink" || call.name == "unlinkat" || call.name == "rmdir" ||
             kChanging.contains(call.name)) {
    errnos = {"EIO", "ENOTCONN"};
    // renameat2 was dealt with above, so the prefix matches rename and renameat here.
    if (call.name.find("xattr") != std::string::npos || call.name.starts_with("rename")) {
      errnos.push_back("ENOSPC");
    }
  } else {
    errnos = {"EIO", "ENOSPC", "ENOTCONN"};  // data, flushes, closes
  }
  if (fullReliabilityRun()) {
    return errnos;
  }
  // Neighbouring indices rotate through the list. For a successful mkdir with four errnos, index 6
  // gives 6 % 4 = 2, ENOTCONN, and a persistent fault 7 % 4 = 3, EEXIST. Each branch above leaves
  // at least one entry, so the modulus is not zero.
  return {errnos[(index + (persistent ? 1 : 0)) % errnos.size()]};
}

std::optional<Placement> FaultPoints::place(std::size_t index, const std::string& action,
                                            bool persistent) const {
  const bool crash = action.starts_with("signal=");
  // Applies only to a renameat2 that strace would have to fault itself. One with a recorded path
  // goes to the supervisor and does not compete for strace's single renameat2 fault.
  if (refusedRename_ && calls_[index].name == "renameat2" &&
      calls_[index].occurrence != *refusedRename_ && aims_[index].path.empty()) {
    if (!crash) {
      return std::nullopt;
    }
    // The first call of the same state class leaves the same disk.
    std::size_t first = index;
    // Steps back until the call before changed the disk. If 20 is an unlink that succeeded, 21 an
    // fsync, 22 a close and 23 the renameat2, the crash moves from 23 to 21.
    while (first > firstOwn_ && !changesDisk(first - 1)) {
      --first;
    }
    // Nothing to move to, or the target is itself a renameat2 and meets the same conflict.
    if (first == index || calls_[first].name == "renameat2") {
      return std::nullopt;
    }
    index = first;
  }
  // Taken only now, after index may have moved. The placement stores the moved index, so reached
  // checks the call that is really hit.
  const TracedCall& call = calls_[index];
  Placement placement{index, {}, {}};
  // At the refused rename itself the requested fault takes the place of the EINVAL, so strace
  // injects it and no second renameat2 fault is added.
  const bool refusedHere =
      refusedRename_ && call.name == "renameat2" && call.occurrence == *refusedRename_;
  if (!aims_[index].path.empty() && !refusedHere) {
    // substr(6) drops "error=", leaving "EIO" of "error=EIO". An error of 0 stands for a crash,
    // and reachedAimed reads it that way.
    placement.aimed.push_back(AimedFault{call.name, aims_[index].path, aims_[index].occurrence,
                                         crash ? 0 : errnoNamed(action.substr(6)), persistent});
  } else {
    placement.faults.push_back(Fault{call.name, action, call.occurrence, persistent});
  }
  // Added last, so that where strace aims, faults.front() is the requested fault, whose
  // persistence reached looks up.
  if (refusedRename_ && !refusedHere) {
    placement.faults.push_back(Fault{"renameat2", "error=EINVAL", *refusedRename_});
  }
  return placement;
}

TraceRequest FaultPoints::request(const TransferWorld& world, const fs::path& log,
                                  const Placement& placement) const {
  TraceRequest traced = world.tracedPass(log, placement.faults);
  traced.aimed = placement.aimed;
  // Paths in aims_ were recorded in normalized form, so this world's paths must be written the
  // same way to match despite its different root.
  namePathsFor(traced, world);
  return traced;
}

std::string FaultPoints::describe(std::size_t index) const {
  // K counts from one while the index counts from zero: index 40 prints as "K=41".
  return "K=" + std::to_string(index + 1) + " " + calls_[index].step(root_);
}

testing::AssertionResult FaultPoints::reachedAimed(const Placement& placement,
                                                   const RunOutcome& outcome,
                                                   const std::vector<TracedCall>& trace,
                                                   const fs::path& root, bool killed) const {
  // Requires a non-empty placement.aimed, which reached has checked.
  const AimedFault& fault = placement.aimed.front();
  // The recorded step is written relative to the recorded root and the new one relative to its
  // own, so steps from two worlds can be compared as text.
  const std::string expected = calls_[placement.index].step(root_);
  const auto hit = std::find_if(
      outcome.supervised.begin(), outcome.supervised.end(), [&](const SupervisedCall& call) {
        return call.faulted && call.syscall == fault.syscall && call.path == fault.path &&
               call.occurrence == fault.occurrence;
      });
  if (hit == outcome.supervised.end()) {
    return testing::AssertionFailure()
           << "the run never made " << expected << " (call " << fault.occurrence << " of "
           << fault.syscall << " on " << fault.path << ")";
  }
  // A persistent fault may strike many calls, so only a single one is counted.
  if (!fault.persistent) {
    const auto faulted = std::count_if(outcome.supervised.begin(), outcome.supervised.end(),
                                       [](const SupervisedCall& call) { return call.faulted; });
    if (faulted != 1) {
      return testing::AssertionFailure() << "the fault landed on " << faulted << " calls";
    }
  }
  // strace's view of the same call: the thread's call of that name it
  // stopped in, or the one it saw fail.
  const std::string failure = fault.error == 0 ? "?" : "-1 ";
  const auto seen = std::find_if(trace.begin(), trace.end(), [&](const TracedCall& call) {
    return call.thread == hit->ownThread && call.name == fault.syscall &&
           call.result.starts_with(failure) && call.step(root) == expected;
  });
  if (seen == trace.end()) {
    return testing::AssertionFailure() << "strace did not see " << expected << " in thread "
                                       << hit->ownThread << (killed ? " stopped" : " fail");
  }
  // Only the stopped thread is checked, since lines of other threads may still follow in the log.
  if (killed && std::any_of(seen + 1, trace.end(), [&](const TracedCall& call) {
        return call.thread == hit->ownThread;
      })) {
    return testing::AssertionFailure() << "the run went on past " << expected;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult FaultPoints::reached(const Placement& placement, const RunOutcome& outcome,
                                              const std::vector<TracedCall>& run,
                                              const fs::path& root, bool killed) const {
  if (!placement.aimed.empty()) {
    return reachedAimed(placement, outcome, run, root, killed);
  }
  const TracedCall& aimed = calls_[placement.index];
  const std::string expected = aimed.step(root_);
  // The aimed call is known by what strace counts: its thread, its name and
  // its number among that thread's calls of that name.
  const auto same = [&](const TracedCall& call) {
    return call.threadOrdinal == aimed.threadOrdinal && call.name == aimed.name &&
           call.occurrence == aimed.occurrence;
  };
  const auto found = std::find_if(run.begin(), run.end(), same);
  if (found == run.end()) {
    return testing::AssertionFailure()
           << "the run never made " << expected << " (call " << aimed.occurrence << " of "
           << aimed.name << " in thread " << aimed.threadOrdinal << ")";
  }
  if (found->step(root) != expected) {
    return testing::AssertionFailure()
           << "call " << aimed.occurrence << " of " << aimed.name << " in its thread was "
           << found->step(root) << ", not " << expected << ": the run is not reproducible";
  }
  if (killed) {
    const bool lastOfItsThread = std::none_of(found + 1, run.end(), [&](const TracedCall& call) {
      return call.threadOrdinal == aimed.threadOrdinal;
    });
    if (found->result != "?" || !lastOfItsThread) {
      return testing::AssertionFailure()
             << "the run went on past " << expected << " (result " << found->result << ")";
    }
  } else if (!found->injected()) {
    return testing::AssertionFailure()
           << "the fault did not land on " << expected << " (result " << found->result << ")";
  }
  for (auto call = run.begin(); call != run.end(); ++call) {
    if (call != found && call->injected() && call->name == aimed.name && killed == false &&
        !placement.faults.front().persistent) {
      return testing::AssertionFailure() << "the fault also landed on " << call->step(root);
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace larkferry::test
