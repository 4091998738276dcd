// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_descriptor.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Sets the open `descriptor` (at `path`) to `mode` when this user owns it.
void restrict(const FileDescriptor& descriptor, const fs::path& path, mode_t mode) {
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) {
    fail("Could not examine", path, errno);
  }
  if (status.st_uid == ::geteuid() && (status.st_mode & 07777) != mode &&
      ::fchmod(descriptor.get(), mode) != 0) {
    fail("Could not make private", path, errno);
  }
}

}  // namespace

void makePrivateFile(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("Could not create the folder", folder, errno);
  }
  const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) {
    fail("Could not open the folder", folder, errno);
  }
  restrict(opened, folder, 0700);
  const FileDescriptor created(::openat(opened.get(), file.filename().c_str(),
                                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                                        0600));
  if (!created.valid()) {
    fail("Could not create", file, errno);
  }
  restrict(created, file, 0600);
}

}  // namespace larkferry
