// What an item of Downloads is made of: identities, the walk, unfinished
// names, the in-use test and the process runner.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "platform/open_files.h"
#include "records/downloads_transfer_engine.h"

extern char** environ;

namespace larkferry {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kUnfinishedSuffixes = {
    ".download", ".crdownload", ".part", ".partial", ".filepart", ".tmp"};

// Names in a folder, "." and ".." left out, in byte order.
std::vector<std::string> listFolder(const fs::path& url) {
  DIR* folder = ::opendir(url.c_str());
  if (folder == nullptr) {
    throw fs::filesystem_error("Could not list the folder", url,
                               std::error_code(errno, std::generic_category()));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(folder);
  if (error != 0) {
    throw fs::filesystem_error("Could not list the folder", url,
                               std::error_code(error, std::generic_category()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string validUTF8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, minimum = 0x10000;
    }
    bool valid = length > 0 && i + length <= bytes.size();
    std::uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && length > 1) {
      valid = code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (valid) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return text;
}

}  // namespace

ItemIdentity DownloadsTransferEngine::identity(const fs::path& url) const {
  struct stat info {};
  if (::lstat(url.c_str(), &info) != 0) {
    throw failure("Inspect", url);
  }
  return ItemIdentity{
      static_cast<std::int64_t>(info.st_dev),
      static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint16_t>(info.st_mode),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec),
      static_cast<std::int64_t>(info.st_mtim.tv_nsec),
      0,
  };
}

IdentitySnapshot DownloadsTransferEngine::snapshot(const fs::path& url,
                                                   bool rejectIncomplete) const {
  IdentitySnapshot map;
  visit(url, "", map, rejectIncomplete);
  return map;
}

void DownloadsTransferEngine::visit(const fs::path& url, const std::string& key,
                                    IdentitySnapshot& map, bool rejectIncomplete) const {
  const ItemIdentity entry = identity(url);
  const std::string name = url.filename().string();
  if (rejectIncomplete && incompleteName(name)) {
    throw TransferFailure(name + " is an unfinished download; waiting.");
  }
  if (!entry.isDirectory() && !entry.isRegularFile() && !entry.isSymbolicLink()) {
    throw TransferFailure(name + " is a special file and will remain local.");
  }
  map[key] = entry;
  if (!entry.isDirectory()) {
    return;
  }
  for (const auto& child : listFolder(url)) {
    if (child == ".DS_Store") {
      continue;
    }
    visit(url / child, key.empty() ? child : key + "/" + child, map, rejectIncomplete);
  }
}

bool DownloadsTransferEngine::incompleteName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kUnfinishedSuffixes.begin(), kUnfinishedSuffixes.end(),
                     [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

bool DownloadsTransferEngine::isInUse(const fs::path& url) const {
  if (inUseOverride) {
    return inUseOverride(url);
  }
  const ItemIdentity root = identity(url);
  FileKeySet keys;
  keys.insert(FileKey{static_cast<std::uint64_t>(root.device), root.inode});
  if (root.isDirectory()) {
    for (const auto& [key, entry] : snapshot(url)) {
      keys.insert(FileKey{static_cast<std::uint64_t>(entry.device), entry.inode});
    }
  }
  try {
    return anyProcessHolds(keys);
  } catch (const std::system_error&) {
    throw TransferFailure("Could not check whether " + url.filename().string() +
                          " is in use. It will remain local and be retried.");
  }
}

DownloadsTransferEngine::CommandResult DownloadsTransferEngine::command(
    const std::string& program, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not create a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
  const std::int32_t exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return CommandResult{exitStatus, validUTF8(output)};
}

}  // namespace larkferry
