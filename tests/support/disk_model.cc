// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/disk_model.h"

#include <algorithm>
#include <cctype>

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// Compares text and demands a separator after the root, so "/a/b" lies under "/a" but "/ab" does
// not. A path counts as under itself.
bool under(const fs::path& path, const fs::path& root) {
  const std::string p = path.string();
  const std::string r = root.string();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// `path` must lie under `from`, since the prefix is cut by length alone: "/a/x" from "/a" to "/b"
// gives "/b/x".
fs::path rebased(const fs::path& path, const fs::path& from, const fs::path& to) {
  const std::string p = path.string();
  return fs::path(to.string() + p.substr(from.string().size()));
}

// stoll stops at the first character that is no digit, so "3</a/b>" gives 3. Text without a
// leading number, or one too large, gives -1.
std::int64_t number(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return -1;
  }
}

bool succeeded(const TracedCall& call) {
  return !call.result.empty() && call.result != "?" && !call.failed();
}

}  // namespace

std::string decodeTraceString(const std::string& quoted) {
  std::string text;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c != '\\' || i + 1 >= quoted.size()) {
      text += c;
      continue;
    }
    const char e = quoted[++i];
    switch (e) {
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case 'v':
        text += '\v';
        break;
      case 'f':
        text += '\f';
        break;
      case 'x': {
        const std::string hex = quoted.substr(i + 1, 2);
        text += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::size_t end = i;
          while (end < quoted.size() && end < i + 3 && quoted[end] >= '0' && quoted[end] <= '7') {
            ++end;
          }
          text += static_cast<char>(std::stoi(quoted.substr(i, end - i), nullptr, 8));
          i = end - 1;
        } else {
          text += e;
        }
    }
  }
  return text;
}

fs::path argumentPath(const std::vector<TraceArgument>& args, std::size_t directory,
                      std::size_t at) {
  if (at >= args.size() || !args[at].string) {
    return {};
  }
  fs::path path = *args[at].string;
  if (path.is_relative() && directory < args.size() && args[directory].path) {
    path = fs::path(*args[directory].path) / path;
  }
  // Removes "." and ".." by text alone, without asking the disk, where the traced paths may no
  // longer exist.
  return path.lexically_normal();
}

std::vector<TraceArgument> traceArguments(const TracedCall& call) {
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  bool inString = false;
  bool inAngle = false;
  const std::string& text = call.arguments;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      current += c;
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (inAngle) {
      current += c;
      inAngle = c != '>';
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '<' && !current.empty() &&
               (std::isdigit(static_cast<unsigned char>(current.back())) ||
                current.back() == 'D')) {
      inAngle = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) {
    parts.push_back(current);
  }
  std::vector<TraceArgument> arguments;
  for (std::string part : parts) {
    while (!part.empty() && part.front() == ' ') {
      part.erase(0, 1);
    }
    TraceArgument argument;
    argument.text = part;
    if (part.starts_with('"')) {
      std::size_t end = 1;
      while (end < part.size() && part[end] != '"') {
        end += part[end] == '\\' ? 2 : 1;
      }
      argument.string = decodeTraceString(part.substr(1, end - 1));
      if (part.compare(end + 1, 3, "...") == 0) {
        argument.text = "...";  // cut short by -s: the bytes are not all there
      }
    } else if (const auto angle = part.find('<');
               angle != std::string::npos && part.ends_with('>')) {
      std::string path = part.substr(angle + 1, part.size() - angle - 2);
      if (path.ends_with(" (deleted)")) {
        path.resize(path.size() - 10);
      }
      argument.path = path;
      argument.descriptor = static_cast<int>(number(part.substr(0, angle)));
    } else {
      argument.descriptor = static_cast<int>(number(part));
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::optional<std::string> resultPath(const TracedCall& call) {
  const auto open = call.result.find('<');
  const auto close = call.result.find('>', open);
  if (open == std::string::npos || close == std::string::npos || call.failed()) {
    return std::nullopt;
  }
  return call.result.substr(open + 1, close - open - 1);
}

DiskModel::DiskModel(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

bool DiskModel::modelled(const fs::path& path) const {
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const fs::path& root) { return under(path, root); });
}

void DiskModel::know(const fs::path& path, std::string bytes) {
  File& file = files_[path];
  // Bytes read before the run count as already on disk, so both sizes agree and the file is not
  // marked dirty.
  file.size = file.flushedSize = static_cast<std::int64_t>(bytes.size());
  file.bytes = std::move(bytes);
}

std::optional<std::string> DiskModel::contents(const fs::path& path) const {
  const auto found = files_.find(path);
  return found == files_.end() ? std::nullopt : found->second.bytes;
}

// Null `data` means the written bytes are unknown, and then the tracked contents are forgotten.
// Given bytes are appended, but only while the earlier contents are known too.
void DiskModel::wrote(const fs::path& path, std::int64_t size, const std::string* data) {
  if (!modelled(path)) {
    return;
  }
  File& file = files_[path];
  file.dirty = true;
  if (data != nullptr && file.bytes) {
    *file.bytes += *data;
  } else if (size != file.size || data == nullptr) {
    file.bytes.reset();
  }
  file.size = size;
}

// Moves all state below `from` to the same place below `to`. With "/d/a" renamed to "/d/b", the
// record of "/d/a/x" becomes that of "/d/b/x", and what was recorded at or below "/d/b" is dropped
// as replaced.
void DiskModel::moveTree(const fs::path& from, const fs::path& to) {
  std::map<fs::path, File> files;
  for (auto& [path, file] : files_) {
    if (under(path, to)) {
      continue;  // replaced
    }
    files[under(path, from) ? rebased(path, from, to) : path] = std::move(file);
  }
  files_ = std::move(files);
  for (std::set<fs::path>* set : {&created_, &arrived_, &links_}) {
    std::set<fs::path> moved;
    for (const auto& path : *set) {
      if (!under(path, to)) {
        moved.insert(under(path, from) ? rebased(path, from, to) : path);
      }
    }
    *set = std::move(moved);
  }
  // An open descriptor follows its file through a rename, so later writes by number must reach the
  // new path.
  open_.forEach([&](Opened& opened) {
    if (under(opened.path, from)) {
      opened.path = rebased(opened.path, from, to);
    }
  });
}

std::optional<fs::path> DiskModel::originOf(const fs::path& path) const {
  // Walks from the path up through its parents. A created entry met first means there is no
  // origin; an entry that was renamed into place ends the walk before its new parents are asked.
  for (fs::path at = path; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (created_.contains(at)) {
      return std::nullopt;
    }
    if (arrived_.contains(at)) {
      break;  // what lies above is where it went, not where it began
    }
  }
  fs::path origin = path;
  // Undone newest first: after a to b and then b to c, "c/x" goes back to "b/x" and then "a/x".
  for (auto rename = renames_.rbegin(); rename != renames_.rend(); ++rename) {
    if (under(origin, rename->second)) {
      origin = rebased(origin, rename->second, rename->first);
    }
  }
  return origin;
}

void DiskModel::apply(std::size_t index, const TracedCall& call) {
  const std::string& name = call.name;
  if (name == "close") {
    const std::vector<TraceArgument> args = traceArguments(call);
    if (!args.empty()) {
      open_.closed(args[0].descriptor, args[0].path);
    }
    return;
  }
  const bool flush = name == "fsync" || name == "fdatasync";
  if (!succeeded(call) && !(flush && call.failed())) {
    return;
  }
  const std::vector<TraceArgument> args = traceArguments(call);
  const auto pathAt = [&](std::size_t directory, std::size_t at) {
    return argumentPath(args, directory, at);
  };
  const auto descriptorAt = [&](std::size_t at) { return descriptorPath(args, at); };
  const auto entry = [&](EntryChange change) {
    if (!modelled(change.path)) {
      return;
    }
    change.call = index;
    touched_.insert(change.path.parent_path());
    pending_[change.path.parent_path()].push_back(std::move(change));
  };
  const auto metadata = [&](const fs::path& path) {
    // A link cannot be opened to flush it: its text is part of its entry,
    // and its times are not verified.
    if (modelled(path) && !links_.contains(path)) {
      File& file = files_[path];
      file.dirty = true;
    }
  };
  const std::int64_t result = number(call.result);

  if (name == "openat") {
    const std::string flags = args.size() > 2 ? args[2].text : "";
    fs::path path = pathAt(0, 1);
    if (const auto real = resultPath(call)) {
      path = *real;
    }
    open_.opened(static_cast<int>(result),
                 Opened{path, flags.find("O_WRONLY") != std::string::npos ||
                                  flags.find("O_RDWR") != std::string::npos});
    if (!modelled(path)) {
      return;
    }
    if (flags.find("O_CREAT") != std::string::npos && flags.find("O_EXCL") != std::string::npos) {
      entry(EntryChange{EntryChange::kCreate, 0, path, {}, std::nullopt, false});
      files_[path] = File{false, 0, 0, std::string()};
      created_.insert(path);
    } else if (flags.find("O_TRUNC") != std::string::npos) {
      files_[path].bytes = std::string();
      wrote(path, 0, nullptr);
    }
  } else if (name == "write") {
    const fs::path path = descriptorAt(0);
    const auto found = files_.find(path);
    const std::int64_t size = (found == files_.end() ? 0 : found->second.size) + result;
    const bool whole = args.size() > 1 && args[1].string && args[1].text != "...";
    wrote(path, size, whole ? &*args[1].string : nullptr);
  } else if (name == "pwrite64" || name == "writev" || name == "pwritev" || name == "pwritev2" ||
             name == "copy_file_range" || name == "sendfile" || name == "ftruncate") {
    const fs::path path = descriptorAt(name == "copy_file_range" ? 2 : 0);
    const auto found = files_.find(path);
    std::int64_t size = (found == files_.end() ? 0 : found->second.size);
    if (name == "ftruncate") {
      size = args.size() > 1 ? number(args[1].text) : 0;
    } else if (name == "pwrite64" && args.size() > 3) {
      size = std::max(size, number(args[3].text) + result);
    } else {
      size += result;
    }
    wrote(path, size, nullptr);
  } else if (name == "fchmod" || name == "fsetxattr" || name == "fchown" ||
             name == "fremovexattr") {
    metadata(descriptorAt(0));
  } else if (name == "chmod" || name == "setxattr" || name == "lsetxattr" ||
             name == "removexattr" || name == "lremovexattr" || name == "chown" ||
             name == "lchown") {
    metadata(pathAt(99, 0));
  } else if (name == "fchmodat" || name == "fchownat") {
    metadata(pathAt(0, 1));
  } else if (name == "utimensat") {
    metadata(args.size() > 1 && args[1].string ? pathAt(0, 1) : descriptorAt(0));
  } else if (name == "fsync" || name == "fdatasync") {
    const fs::path path = descriptorAt(0);
    if (call.failed() && call.result.find("EINVAL") == std::string::npos &&
        call.result.find("EOPNOTSUPP") == std::string::npos) {
      return;
    }
    if (modelled(path)) {
      File& file = files_[path];
      file.dirty = false;
      file.flushed = true;
      file.flushedSize = file.size;
    }
    pending_.erase(path);
    touched_.erase(path);
  } else if (name == "mkdir" || name == "mkdirat" || name == "symlink" || name == "symlinkat") {
    const fs::path path = name == "mkdir"     ? pathAt(99, 0)
                          : name == "mkdirat" ? pathAt(0, 1)
                          : name == "symlink" ? pathAt(99, 1)
                                              : pathAt(1, 2);
    entry(EntryChange{EntryChange::kCreate, 0, path, {}, std::nullopt, false});
    if (modelled(path)) {
      created_.insert(path);
      if (name.starts_with("symlink")) {
        links_.insert(path);
      }
    }
  } else if (name == "rename" || name == "renameat" || name == "renameat2") {
    const fs::path from = name == "rename" ? pathAt(99, 0) : pathAt(0, 1);
    const fs::path to = name == "rename" ? pathAt(99, 1) : pathAt(2, 3);
    if (!modelled(from) && !modelled(to)) {
      return;
    }
    EntryChange change{EntryChange::kRename, 0, to, from, contents(to), false};
    entry(std::move(change));
    moveTree(from, to);
    arrived_.insert(to);
    renames_.emplace_back(from, to);
  } else if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
    const fs::path path = name == "unlinkat" ? pathAt(0, 1) : pathAt(99, 0);
    const bool directory =
        name == "rmdir" ||
        (args.size() > 2 && args[2].text.find("AT_REMOVEDIR") != std::string::npos);
    EntryChange change{EntryChange::kRemove, 0, path, {}, contents(path), directory};
    if (const auto origin = originOf(path)) {
      change.from = *origin;
    }
    entry(std::move(change));
    files_.erase(path);
    created_.erase(path);
    arrived_.erase(path);
    links_.erase(path);
  }
}

std::map<fs::path, std::int64_t> DiskModel::dirtyFiles() const {
  std::map<fs::path, std::int64_t> dirty;
  for (const auto& [path, file] : files_) {
    if (file.dirty) {
      // A file flushed at 4096 bytes and then grown to 6000 is listed with 4096, the length its
      // last flush covered.
      dirty[path] = file.flushedSize;
    }
  }
  return dirty;
}

std::map<fs::path, std::vector<EntryChange>> DiskModel::pendingEntries() const {
  return pending_;
}

bool DiskModel::fileDirty(const fs::path& path) const {
  const auto found = files_.find(path);
  return found != files_.end() && found->second.dirty;
}

// A file that was only made known beforehand gives false, as the run itself has not flushed it.
bool DiskModel::flushedSinceWritten(const fs::path& path) const {
  const auto found = files_.find(path);
  return found != files_.end() && found->second.flushed && !found->second.dirty;
}

bool DiskModel::folderDirty(const fs::path& folder) const {
  return touched_.contains(folder);
}

std::vector<fs::path> DiskModel::dirtyBelow(const fs::path& root, bool additionsOnly) const {
  std::vector<fs::path> dirty;
  for (const auto& [path, file] : files_) {
    if (file.dirty && under(path, root)) {
      dirty.push_back(path);
    }
  }
  for (const auto& folder : touched_) {
    if (!under(folder, root)) {
      continue;
    }
    const auto changes = pending_.find(folder);
    const bool adds =
        changes != pending_.end() &&
        std::any_of(changes->second.begin(), changes->second.end(),
                    [](const EntryChange& c) { return c.kind != EntryChange::kRemove; });
    if (adds || !additionsOnly) {
      dirty.push_back(folder.string() + "/");
    }
  }
  return dirty;
}

fs::path DiskModel::descriptorPath(const std::vector<TraceArgument>& args, std::size_t at) const {
  if (at >= args.size()) {
    return {};
  }
  if (args[at].path) {
    return *args[at].path;  // what the kernel said when the call started
  }
  // Falls back to the descriptor table, whose paths moveTree keeps current.
  const Opened* opened = open_.find(args[at].descriptor);
  return opened == nullptr ? fs::path() : opened->path;
}

bool DiskModel::writingBelow(const fs::path& root) const {
  // Descriptors are judged by their path after renames, so a file opened elsewhere and moved below
  // `root` counts too.
  return open_.any(
      [&](const Opened& opened) { return opened.writable && under(opened.path, root); });
}

}  // namespace larkferry::test
