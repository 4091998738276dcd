// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/durability_protocol.h"

#include <map>
#include <set>

#include "records/json_codec.h"
#include "support/disk_model.h"

namespace larkferry::test {

namespace fs = std::filesystem;

const char* const kProtocolCalls =
    "openat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,symlink,symlinkat,"
    "link,linkat,write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,ftruncate,"
    "truncate,fallocate,fsync,fdatasync,sync_file_range,fchmod,fchmodat,chmod,fchown,fchownat,"
    "chown,lchown,fsetxattr,setxattr,lsetxattr,fremovexattr,removexattr,lremovexattr,utimensat,"
    "close,flock,fadvise64,read,pread64,readv,preadv,preadv2";

std::vector<std::string> protocolTraceOptions() {
  return {"-yy", "-s", "262144"};
}

namespace {

constexpr const char* kHoldingPrefix = ".nas-download-pending-";
constexpr const char* kJournalName = "downloads-transfers.json";
constexpr const char* kJournalLogName = "downloads-transfers.log";

bool under(const fs::path& path, const fs::path& root) {
  const std::string p = path.string();
  const std::string r = root.string();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// The receipt id of a path inside Downloads/.nas-download-pending-{id}.
std::optional<std::string> holdingReceipt(const fs::path& path, const fs::path& downloads) {
  if (!under(path, downloads) || path == downloads) {
    return std::nullopt;
  }
  const std::string first = (*path.lexically_relative(downloads).begin()).string();
  if (!first.starts_with(kHoldingPrefix)) {
    return std::nullopt;
  }
  return first.substr(std::string(kHoldingPrefix).size());
}

const std::set<std::string> kReads = {"read", "pread64", "readv", "preadv", "preadv2"};

// The paths a call changes, as far as the protocol cares: created, renamed,
// removed, written, or given new metadata.
std::vector<fs::path> changedPaths(const TracedCall& call, const DiskModel& model) {
  static const std::set<std::string> byDescriptor = {
      "write",  "pwrite64", "writev",    "pwritev",   "pwritev2",    "ftruncate",
      "fchmod", "fchown",   "fsetxattr", "fallocate", "fremovexattr"};
  if (call.failed() || call.result == "?") {
    return {};
  }
  const auto args = traceArguments(call);
  const auto pathAt = [&](std::size_t directory, std::size_t at) {
    return argumentPath(args, directory, at);
  };
  const auto descriptor = [&](std::size_t at) { return model.descriptorPath(args, at); };
  const std::string& name = call.name;
  if (byDescriptor.contains(name)) {
    return {descriptor(0)};
  }
  if (name == "copy_file_range") {
    return {descriptor(2)};
  }
  if (name == "openat") {
    const std::string flags = args.size() > 2 ? args[2].text : "";
    if (flags.find("O_EXCL") != std::string::npos || flags.find("O_TRUNC") != std::string::npos) {
      return {pathAt(0, 1)};
    }
    return {};
  }
  if (name == "mkdir" || name == "rmdir" || name == "unlink" || name == "chmod" ||
      name == "truncate" || name == "setxattr" || name == "lsetxattr" || name == "chown" ||
      name == "lchown") {
    return {pathAt(99, 0)};
  }
  if (name == "mkdirat" || name == "unlinkat" || name == "fchmodat" || name == "fchownat") {
    return {pathAt(0, 1)};
  }
  if (name == "symlink") {
    return {pathAt(99, 1)};
  }
  if (name == "symlinkat") {
    return {pathAt(1, 2)};
  }
  if (name == "rename") {
    return {pathAt(99, 0), pathAt(99, 1)};
  }
  if (name == "renameat" || name == "renameat2") {
    return {pathAt(0, 1), pathAt(2, 3)};
  }
  if (name == "utimensat") {
    return {args.size() > 1 && args[1].string ? pathAt(0, 1) : descriptor(0)};
  }
  return {};
}

std::string listed(const std::vector<fs::path>& paths) {
  std::string text;
  for (const auto& path : paths) {
    text += (text.empty() ? "" : ", ") + path.string();
  }
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> journalPhases(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> phases;
  try {
    for (const auto& receipt : decode<TransferJournal>(text).receipts) {
      phases.emplace_back(receipt.id, toText(receipt.phase));
    }
  } catch (const std::exception&) {
  }
  return phases;
}

std::vector<std::pair<std::string, std::string>> journalLogPhases(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> phases;
  std::size_t at =
      bytes.starts_with("larkferry transfer log ") ? bytes.find('\n') : std::string::npos;
  at = at == std::string::npos ? 0 : at + 1;
  while (at < bytes.size()) {
    const std::size_t lineEnd = bytes.find('\n', at);
    if (lineEnd == std::string::npos) {
      break;
    }
    std::size_t length = 0;
    try {
      length = std::stoull(bytes.substr(at, lineEnd - at));
    } catch (const std::exception&) {
      break;
    }
    if (lineEnd + 1 + length > bytes.size()) {
      break;
    }
    for (auto& phase : journalPhases(bytes.substr(lineEnd + 1, length))) {
      phases.push_back(std::move(phase));
    }
    at = lineEnd + 1 + length + 1;
  }
  return phases;
}

bool appendsToJournalLog(const TracedCall& call, const fs::path& stateDirectory) {
  if ((call.name != "write" && call.name != "pwrite64") || call.failed()) {
    return false;
  }
  const auto args = traceArguments(call);
  return !args.empty() && args[0].path &&
         fs::path(*args[0].path) == stateDirectory / kJournalLogName;
}

std::vector<std::string> protocolViolations(const std::vector<TracedCall>& calls,
                                            const ProtocolLayout& layout,
                                            const std::optional<std::string>& journalBefore,
                                            ProtocolCounts* counts) {
  ProtocolCounts seen;
  std::vector<std::string> violations;
  const auto broken = [&](std::size_t index, const std::string& rule, const std::string& what) {
    if (violations.size() < 20) {
      violations.push_back(rule + ": " + what + " (call " + std::to_string(index + 1) + ": " +
                           calls[index].name + "(" + calls[index].arguments.substr(0, 300) +
                           ") = " + calls[index].result + ")");
    }
  };
  const fs::path journal = layout.stateDirectory / kJournalName;
  DiskModel model({layout.stateDirectory, layout.downloads, layout.nasFolder});
  std::map<std::string, std::string> phase;  // by receipt id, as the journal on disk says
  if (journalBefore) {
    model.know(journal, *journalBefore);
    for (const auto& [id, p] : journalPhases(*journalBefore)) {
      phase[id] = p;
    }
  }
  // Per NAS file open for reading, by its path (descriptor numbers are
  // reused at once, and the helper threads that read NAS files open one
  // while another closes, so the log's order of their starts can put an
  // open before the close that freed its number): "opened", "flushed",
  // "dropped".
  std::map<std::string, std::string> cache;
  std::set<std::string> reported;

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const TracedCall& call = calls[i];
    const auto args = traceArguments(call);

    // 1. No change of Downloads or the NAS while a state file's write is not
    //    yet durable.
    for (const fs::path& path : changedPaths(call, model)) {
      if (under(path, layout.stateDirectory) || !model.modelled(path)) {
        continue;
      }
      const auto unflushed = model.dirtyBelow(layout.stateDirectory);
      if (!unflushed.empty()) {
        broken(i, "protected write",
               path.string() + " changes before the state folder and its files are flushed (" +
                   listed(unflushed) + ")");
      }
      // 5. Local data moves or goes only under a durable "holding".
      const bool local = under(path, layout.downloads) && path != layout.downloads;
      const bool moves = call.name.starts_with("rename") || call.name.starts_with("unlink") ||
                         call.name == "rmdir";
      if (local && moves) {
        ++seen.localChanges;
        const auto held = holdingReceipt(path, layout.downloads);
        const bool holdingFolderItself = held && path.parent_path() == layout.downloads;
        if (holdingFolderItself) {
          continue;  // the empty holding folder, once the item is gone
        }
        std::string licence;
        for (const auto& [id, p] : phase) {
          if (!held || *held == id) {
            licence = p == "holding" ? p : licence.empty() ? p : licence;
          }
        }
        if (licence != "holding") {
          broken(i, "local data licensed by the journal",
                 path.string() + " is renamed or removed while the journal says \"" +
                     (licence.empty() ? "nothing" : licence) + "\", not \"holding\"");
        }
      }
    }

    // 2. A NAS file read for verification: flushed, dropped, then read.
    if (call.name == "openat" && !call.failed()) {
      if (const auto path = resultPath(call); path && under(*path, layout.nasFolder)) {
        cache[*path] = "opened";
        reported.erase(*path);
      }
    } else if ((call.name == "fsync" || call.name == "fdatasync") && !args.empty() &&
               args[0].path) {
      const auto found = cache.find(*args[0].path);
      if (found != cache.end() && found->second == "opened") {
        found->second = call.result == "0" ? "flushed" : "failed";
      }
    } else if (call.name == "fadvise64" && args.size() > 3 && args[0].path &&
               args[3].text.find("POSIX_FADV_DONTNEED") != std::string::npos) {
      const auto found = cache.find(*args[0].path);
      if (found != cache.end()) {
        found->second = found->second == "flushed" ? "dropped" : "dropped unflushed";
      }
    } else if (kReads.contains(call.name) && !args.empty() && args[0].path &&
               under(*args[0].path, layout.nasFolder) && !model.writingBelow(layout.nasFolder)) {
      // A read while nothing on the NAS is open for writing is a
      // verification read (a copy reads its source while writing the copy).
      ++seen.verificationReads;
      const auto found = cache.find(*args[0].path);
      const std::string state = found == cache.end() ? "unknown" : found->second;
      // A file the run flushed and has not written since needs no second
      // flush before its pages are dropped: nothing of it is left to push.
      const bool proven = state == "dropped" || (state == "dropped unflushed" &&
                                                 model.flushedSinceWritten(*args[0].path));
      if (!proven && reported.insert(*args[0].path).second) {
        broken(i, "verification read",
               *args[0].path + " is read before it is flushed and dropped from the cache (" +
                   state + ")");
      }
    } else if (call.name == "close" && !args.empty() && args[0].path) {
      cache.erase(*args[0].path);
    }

    // 1, 3, 4. The journal's rename: a flushed temporary file; or a step
    //    appended to its log, which 1 holds to its flush. The NAS flushed
    //    before the phase that vouches for it.
    std::optional<std::vector<std::pair<std::string, std::string>>> steps;
    if (call.name == "rename" && !call.failed() && args.size() > 1 && args[1].string &&
        fs::path(*args[1].string) == journal) {
      const fs::path temporary = *args[0].string;
      if (model.fileDirty(temporary)) {
        broken(i, "protected write",
               "the journal's temporary file is renamed before it is flushed");
      }
      if (const auto text = model.contents(temporary)) {
        steps = journalPhases(*text);
      } else {
        broken(i, "trace", "the journal's bytes are not all in the trace (raise -s)");
      }
    } else if (appendsToJournalLog(call, layout.stateDirectory)) {
      if (args.size() > 1 && args[1].string && args[1].text != "...") {
        steps = journalLogPhases(*args[1].string);
      } else {
        broken(i, "trace", "the journal log's bytes are not all in the trace (raise -s)");
      }
    }
    if (steps) {
      ++seen.journalWrites;
      for (const auto& [id, p] : *steps) {
        if (phase[id] == p) {
          continue;
        }
        ++seen.phases;
        seen.phaseOrder.push_back(p);
        phase[id] = p;
        if (p == "verified" || p == "committed") {
          // What is not yet removed cannot be lost.
          const auto unflushed = model.dirtyBelow(layout.nasFolder, true);
          if (!unflushed.empty()) {
            broken(i,
                   p == "verified" ? "staged copy flushed before \"verified\""
                                   : "published copy flushed before \"committed\"",
                   "not flushed: " + listed(unflushed));
          }
        }
      }
    }
    model.apply(i, call);
  }
  if (counts != nullptr) {
    *counts = seen;
  }
  return violations;
}

}  // namespace larkferry::test
