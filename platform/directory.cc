// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace larkferry {

std::vector<std::string> listDirectory(const std::filesystem::path& path) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) {
    throw std::filesystem::filesystem_error("Could not list the folder", path,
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
    throw std::filesystem::filesystem_error("Could not list the folder", path,
                                            std::error_code(error, std::generic_category()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool existsNotFollowingLinks(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool existsFollowingLinks(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace larkferry
