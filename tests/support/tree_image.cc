// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/tree_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "support/files.h"

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// The root's key is empty, so its children get bare names and deeper entries are joined with a
// slash: a folder holding raw/b.raw gives the keys "", "raw" and "raw/b.raw".
void visit(const fs::path& path, const std::string& key, TreeImage& image) {
  // Links are not followed, so a link to a parent folder cannot make the recursion endless.
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) {
    image[key] = "link:" + fs::read_symlink(path).string();
  } else if (fs::is_directory(status)) {
    image[key] = "dir";
    for (const auto& entry : fs::directory_iterator(path)) {
      const std::string name = entry.path().filename().string();
      visit(entry.path(), key.empty() ? name : key + "/" + name, image);
    }
  } else if (fs::is_regular_file(status)) {
    image[key] = "file:" + readFile(path);
  } else {
    image[key] = "other";
  }
}

}  // namespace

TreeImage imageOf(const fs::path& path) {
  TreeImage image;
  if (present(path)) {
    visit(path, "", image);
  }
  return image;
}

std::vector<std::string> namesStartingWith(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be opened sets `error`, and the loop ends before its first step with no
  // names.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::uint64_t inodeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  }
  return info.st_ino;
}

}  // namespace larkferry::test
