// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/task_pool.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  std::string name;
  bool folder = false;
};

// The entries of the open folder at `path`, "." and ".." left out.
std::vector<Entry> entriesOf(int folder, const fs::path& path) {
  // closedir closes the descriptor fdopendir was given: a copy of ours.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    if (copy >= 0) {
      ::close(copy);
    }
    fail("Could not list the folder", path, error);
  }
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        isFolder = ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(info.st_mode);
      }
      entries.push_back(Entry{name, isFolder});
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) {
    fail("Could not list the folder", path, error);
  }
  return entries;
}

// Removes the entry `name` (at `path`) of the open folder; one already gone
// counts as removed.
void removeAt(int folder, const std::string& name, int flags, const fs::path& path) {
  if (::unlinkat(folder, name.c_str(), flags) != 0 && errno != ENOENT) {
    fail("Could not remove", path, errno);
  }
}

class TreeRemoval {
 public:
  explicit TreeRemoval(std::size_t helpers) : helpers_(helpers) {}

  // Removes everything inside the open folder at `path`.
  void removeContents(int folder, const fs::path& path) {
    const std::vector<Entry> entries = entriesOf(folder, path);
    std::vector<const Entry*> files;
    for (const Entry& entry : entries) {
      if (!entry.folder) {
        files.push_back(&entry);
      }
    }
    // Declared after `entries`, whose names the removals use: left first.
    TaskBatch batch;
    if (files.size() == 1 || helpers_ <= 1) {
      for (const Entry* file : files) {
        removeAt(folder, file->name, 0, path / file->name);
      }
    } else {
      if (!pool_) {
        pool_ = std::make_unique<TaskPool>(helpers_);
      }
      for (const Entry* file : files) {
        batch.post(*pool_,
                   [folder, file, &path] { removeAt(folder, file->name, 0, path / file->name); });
      }
    }
    for (const Entry& entry : entries) {
      if (batch.failed()) {
        break;  // no new removals after a failure
      }
      if (entry.folder) {
        removeFolder(folder, entry.name, path / entry.name);
      }
    }
    batch.finish();
  }

  // Removes the folder `name` inside the open folder `parent`, and
  // everything in it.
  void removeFolder(int parent, const std::string& name, const fs::path& path) {
    FileDescriptor folder(::openat(parent, name.c_str(), kOpenFolder));
    if (!folder.valid()) {
      if (errno == ENOENT) {
        return;
      }
      if (errno != ELOOP && errno != ENOTDIR) {
        fail("Could not open the folder", path, errno);
      }
      // Not a folder (or no longer one): removed as what it is.
      removeAt(parent, name, 0, path);
      return;
    }
    removeContents(folder.get(), path);
    folder.reset();
    removeAt(parent, name, AT_REMOVEDIR, path);
  }

 private:
  const std::size_t helpers_;
  // Declared last: destroyed first, after every batch has been waited for.
  std::unique_ptr<TaskPool> pool_;
};

}  // namespace

void removeTree(const fs::path& given, std::size_t helpers) {
  const fs::path root = given.has_filename() ? given : given.parent_path();  // "a/b/" is "a/b"
  // The folder holding the root is reached as its path says, links and all.
  const fs::path parentPath = root.has_parent_path() ? root.parent_path() : fs::path(".");
  const FileDescriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) {
      return;  // nothing there
    }
    fail("Could not open the folder", parentPath, errno);
  }
  TreeRemoval(helpers).removeFolder(parent.get(), root.filename().string(), root);
}

}  // namespace larkferry
