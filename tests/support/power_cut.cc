// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "support/disk_model.h"
#include "support/durability_protocol.h"
#include "support/fault_loop.h"
#include "support/files.h"

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// A path of one run as it would be in another: receipt ids and temporary
// suffixes differ from run to run.
std::string runFree(const fs::path& path, const fs::path& root) {
  // An upper-case UUID anywhere in the path becomes "<id>", and a name ending in ".json.Ab12Cd"
  // ends in ".json.<tmp>", so the same folder or file gives the same text in each run.
  static const std::regex id("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  static const std::regex temporary("(\\.json)\\.[A-Za-z0-9]{6}$");
  std::string text = path.lexically_relative(root).string();
  text = std::regex_replace(text, id, "<id>");
  return std::regex_replace(text, temporary, "$1.<tmp>");
}

// Folders as mkdir, files as hard links, links as links: what the run
// removes stays reachable, inode and all.
void mirror(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_symlink()) {
      fs::create_symlink(fs::read_symlink(entry.path()), target);
    } else if (entry.is_directory()) {
      mirror(entry.path(), target);
    } else if (entry.is_regular_file()) {
      // A hard link needs both trees on one filesystem. It shares the inode, so it keeps a removed
      // file reachable but does not preserve old contents when the run writes to the file in
      // place.
      fs::create_hard_link(entry.path(), target);
    }
  }
}

struct Variant {
  std::string name;
  bool dataLost = true;
  bool allFolders = true;
  std::set<std::string> folders;  // run-free paths, when not allFolders
  // Of the journal's log, half of what was appended since its last flush
  // kept: a record cut short, which the next pass must ignore.
  bool logTorn = false;
};

bool isJournalLog(const fs::path& path) {
  return path.filename() == "downloads-transfers.log";
}

// The states a power cut could leave, given what is unflushed.
std::vector<Variant> variantsFor(const DiskModel& model, const fs::path& root) {
  const auto pending = model.pendingEntries();
  const bool dataDirty = !model.dirtyFiles().empty();
  std::vector<Variant> variants;
  if (pending.empty() && !dataDirty) {
    if (fullReliabilityRun()) {
      variants.push_back({"nothing unflushed", false, false, {}});
    }
    return variants;
  }
  if (!pending.empty()) {
    variants.push_back({"every unflushed write and entry lost", true, true, {}});
  }
  if (dataDirty) {
    variants.push_back({"unflushed writes lost, entries kept", true, false, {}});
  }
  const auto dirty = model.dirtyFiles();
  if (std::any_of(dirty.begin(), dirty.end(),
                  [](const auto& file) { return isJournalLog(file.first); })) {
    variants.push_back({"the journal log's unflushed record half written, other writes lost",
                        true,
                        false,
                        {},
                        true});
  }
  if (pending.size() > 1 && fullReliabilityRun()) {
    for (const auto& [folder, changes] : pending) {
      const std::string key = runFree(folder, root);
      variants.push_back(
          {"unflushed writes and the entries of " + key + " lost", true, false, {key}});
    }
  }
  if (fullReliabilityRun() && dataDirty && !pending.empty()) {
    variants.push_back({"unflushed entries lost, writes kept", false, true, {}});
  }
  return variants;
}

// Turns the world the stopped run left into `variant`. False when the state
// cannot be built faithfully.
bool build(const DiskModel& model, const Variant& variant, const fs::path& root,
           const fs::path& side, const fs::path& downloads, std::string& done) {
  if (variant.dataLost) {
    for (const auto& [path, flushedSize] : model.dirtyFiles()) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        continue;
      }
      const std::int64_t size = variant.logTorn && isJournalLog(path) && info.st_size > flushedSize
                                    ? flushedSize + (info.st_size - flushedSize) / 2
                                    : flushedSize;
      if (info.st_size != size) {
        fs::resize_file(path, static_cast<std::uintmax_t>(size));
        done += "  truncated " + runFree(path, root) + " to " + std::to_string(size) + "\n";
      }
    }
  }
  std::vector<EntryChange> changes;
  for (const auto& [folder, list] : model.pendingEntries()) {
    if (variant.allFolders || variant.folders.contains(runFree(folder, root))) {
      changes.insert(changes.end(), list.begin(), list.end());
    }
  }
  std::sort(changes.begin(), changes.end(),
            [](const EntryChange& a, const EntryChange& b) { return a.call > b.call; });
  for (const EntryChange& change : changes) {
    const fs::path& path = change.path;
    if (!present(path.parent_path())) {
      continue;  // its folder is gone for good: so is the entry
    }
    switch (change.kind) {
      case EntryChange::kCreate:
        if (present(path)) {
          fs::remove_all(path);
          done += "  undone: create " + runFree(path, root) + "\n";
        }
        break;
      case EntryChange::kRename:
        if (present(path) && !present(change.from) && present(change.from.parent_path())) {
          fs::rename(path, change.from);
          if (change.replaced) {
            writeFile(path, *change.replaced);
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
          }
          done += "  undone: rename " + runFree(change.from, root) + " -> " + runFree(path, root) +
                  "\n";
        }
        break;
      case EntryChange::kRemove:
        if (present(path)) {
          break;
        }
        if (change.replaced) {
          writeFile(path, *change.replaced);
        } else if (change.directory) {
          // An item's own folder (in Downloads, or held as "payload") is
          // known by its inode: a new folder would be another item.
          if (!change.from.empty() &&
              (change.from.parent_path() == downloads || change.from.filename() == "payload")) {
            return false;
          }
          fs::create_directory(path);
        } else {
          const fs::path kept =
              change.from.empty() ? fs::path() : side / change.from.lexically_relative(root);
          if (change.from.empty() || !present(kept)) {
            return false;
          }
          if (fs::is_symlink(kept)) {
            fs::create_symlink(fs::read_symlink(kept), path);
          } else {
            fs::create_hard_link(kept, path);
          }
        }
        done += "  undone: remove " + runFree(path, root) + "\n";
        break;
    }
  }
  return true;
}

std::string lastLines(const fs::path& file, std::size_t count) {
  std::ifstream in(file);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Write calls are traced with up to 65536 bytes of data, so long lines are cut to keep failure
    // messages readable.
    lines.push_back(line.size() > 300 ? line.substr(0, 300) + "..." : line);
    if (lines.size() > count) {
      lines.pop_front();
    }
  }
  std::string text;
  for (const auto& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

// Paths of descriptors, and the journal's writes whole.
std::vector<std::string> traceOptions() {
  return {"-yy", "-s", "65536"};
}

// Owns the world whose files the model and side refer to, so they are of use only as long as it
// lives. When reached is false, the state must not be built from it.
struct StoppedRun {
  std::unique_ptr<TransferWorld> world;
  DiskModel model{{}};
  fs::path side;
  std::string stoppedAt;  // the call it was stopped at, or why not
  bool reached = false;
};

// Stops a run of a world from `makeWorld` at `flush`, the call `aim` names
// (whichever thread makes it), and models what was written until then.
StoppedRun stopBefore(const FaultPoints::WorldMaker& makeWorld, const TracedCall& flush,
                      const CallAim& aim, const std::vector<Fault>& faults, const fs::path& log) {
  StoppedRun run;
  run.world = makeWorld();
  const fs::path root = run.world->root();
  run.side = root / "before-the-cut";
  const fs::path home = run.world->share().home();
  mirror(home, run.side / home.lexically_relative(root));
  mirror(run.world->share().mountPoint(),
         run.side / run.world->share().mountPoint().lexically_relative(root));
  run.model = DiskModel({home, run.world->share().mountPoint()});
  const fs::path state = run.world->share().stateDirectory();
  for (const auto& entry : fs::directory_iterator(state)) {
    if (entry.is_regular_file()) {
      run.model.know(entry.path(), readFile(entry.path()));
    }
  }
  TraceRequest request = run.world->tracedPass(log, faults);
  request.aimed = {AimedFault{flush.name, aim.path, aim.occurrence, 0, false}};
  namePathsFor(request, *run.world);
  request.options = traceOptions();
  const RunOutcome outcome = runTraced(request);
  const std::vector<TracedCall> calls = readTrace(log);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    run.model.apply(i, calls[i]);
  }
  const bool killed = outcome.signal == SIGKILL || outcome.status == 128 + SIGKILL;
  const int thread = outcome.faultedThread();
  // The flush's thread stops at it; other threads may finish a call or two
  // before the kill reaches them.
  const auto last = std::find_if(calls.rbegin(), calls.rend(),
                                 [&](const TracedCall& call) { return call.thread == thread; });
  run.reached = killed && last != calls.rend() && last->name == flush.name && last->result == "?";
  run.stoppedAt = last == calls.rend()
                      ? "no calls of its thread (" + outcome.describe() + ")"
                      : last->name + "(" + last->arguments + ") = " + last->result + " (" +
                            outcome.describe() + ")";
  if (!run.reached) {
    run.stoppedAt += "; the trace ends:\n" + lastLines(log, 8);
  }
  return run;
}

}  // namespace

PowerCutCounts cutPowerAtEveryFlush(const FaultPoints::WorldMaker& makeWorld,
                                    const fs::path& scratch, const std::vector<Fault>& faults) {
  PowerCutCounts counts;
  std::vector<TracedCall> reference;
  std::vector<CallAim> aims;
  {
    const auto world = makeWorld();
    const fs::path log = scratch / "reference.log";
    TraceRequest request = world->tracedPass(log, faults);
    request.options = traceOptions();
    observeCalls(request, *world);
    const RunOutcome run = runTraced(request);
    if (run.status != 0) {
      ADD_FAILURE() << "the reference run failed: " << run.describe() << "\n" << run.err;
      return counts;
    }
    reference = readTrace(log);
    aims = aimsOf(reference, run.supervised);
  }
  const fs::path log = scratch / "cut.log";
  int failing = 0;
  for (std::size_t index = 0; index < reference.size(); ++index) {
    const TracedCall& flush = reference[index];
    if (flush.name != "fsync" && flush.name != "fdatasync") {
      continue;
    }
    ++counts.flushPoints;
    const std::string point =
        "K=" + std::to_string(index + 1) + " " + flush.name + "(" + flush.arguments + ")";
    if (aims[index].path.empty()) {
      ADD_FAILURE() << "no file to aim at in " << point;
      continue;
    }
    StoppedRun first = stopBefore(makeWorld, flush, aims[index], faults, log);
    if (!first.reached) {
      ADD_FAILURE() << "the run was not stopped at " << point << ": it ended at "
                    << first.stoppedAt;
      continue;
    }
    const std::vector<Variant> variants = variantsFor(first.model, first.world->root());
    if (variants.empty()) {
      ++counts.quiet;
      continue;
    }
    for (std::size_t v = 0; v < variants.size(); ++v) {
      StoppedRun run =
          v == 0 ? std::move(first) : stopBefore(makeWorld, flush, aims[index], faults, log);
      SCOPED_TRACE("power cut before " + point + ": " + variants[v].name);
      if (!run.reached) {
        ADD_FAILURE() << "the run was not stopped there: it ended at " << run.stoppedAt;
        continue;
      }
      std::string done;
      const fs::path root = run.world->root();
      if (!build(run.model, variants[v], root, run.side, run.world->share().downloads(), done)) {
        ++counts.unbuildable;
        continue;
      }
      ++counts.states;
      fs::remove_all(run.side);
      const int failedBefore = failedParts();
      SCOPED_TRACE("the cut left:\n" + done);
      expectSafe(*run.world, "after the power cut");
      recoverAndCheck(*run.world, false);
      if (failedParts() > failedBefore && ++failing >= 3) {
        ADD_FAILURE() << "stopped after " << failing << " failing power-cut states";
        return counts;
      }
    }
  }
  std::cout << "[ reliability ] power cut: " << counts.states << " states explored at "
            << counts.flushPoints << " flush points";
  if (counts.quiet > 0) {
    std::cout << " (" << counts.quiet << " with nothing unflushed, the crash loops' state)";
  }
  if (counts.unbuildable > 0) {
    std::cout << ", " << counts.unbuildable << " needing a folder back with its inode";
  }
  std::cout << std::endl;
  return counts;
}

}  // namespace larkferry::test
