// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/content_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/sha256.h"

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// Read in large blocks: a character-by-character stream read costs more
// than a loop's whole run of the program under test.
std::string wholeFile(const fs::path& path) {
  // Fails if the path has become a symlink since add() looked at it.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int error = errno;
      ::close(descriptor);
      throw std::system_error(error, std::generic_category(), "read " + path.string());
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  return bytes;
}

void add(const fs::path& path, const std::string& key, ContentTree& tree) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) {
    tree[key] = "link " + fs::read_symlink(path).string();
  } else if (fs::is_regular_file(status)) {
    tree[key] = "file " + sha256Hex(wholeFile(path));
  } else if (fs::is_directory(status)) {
    tree[key] = "directory";
    for (const auto& child : fs::directory_iterator(path)) {
      // The root's key is empty, so its child "a" gets "a" without a leading slash, and a file "b"
      // inside that gets "a/b".
      const std::string name = child.path().filename().string();
      add(child.path(), key.empty() ? name : key + "/" + name, tree);
    }
  } else {
    tree[key] = "special";
  }
}

}  // namespace

ContentTree contentTree(const fs::path& root) {
  ContentTree tree;
  struct stat info {};
  // A missing root yields an empty tree, whereas an empty folder yields one entry, "directory"
  // under the empty key.
  if (::lstat(root.c_str(), &info) != 0) {
    return tree;
  }
  add(root, "", tree);
  return tree;
}

std::string describe(const ContentTree& tree) {
  std::string text;
  for (const auto& [key, content] : tree) {
    // Seventeen characters hold "file " and the first 12 digits of the hash; longer link targets
    // are cut as well.
    text += "  '" + key + "' " + content.substr(0, 17) + "\n";
  }
  return text.empty() ? "  (nothing)\n" : text;
}

}  // namespace larkferry::test
