// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/resolved_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/file_descriptor.h"

namespace larkferry {

namespace {

// Whether `text` is an absolute path written as realpath(3) writes one: no
// empty, "." or ".." component and no '/' at the end (but for "/" itself).
bool writtenAsResolved(std::string_view text) {
  if (!text.starts_with('/')) {
    return false;
  }
  if (text == "/") {
    return true;
  }
  std::size_t at = 1;
  for (;;) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view component = text.substr(at, end - at);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (end == text.size()) {
      return true;
    }
    at = end + 1;
  }
}

enum class LinkFree { yes, no, unknown };

// Whether `path` names an entry reached through no symbolic link at all: one
// openat2 that refuses every link (ELOOP).
LinkFree reachedThroughNoLink(const std::filesystem::path& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int descriptor =
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (descriptor >= 0) {
    ::close(descriptor);
    return LinkFree::yes;
  }
  return errno == ELOOP || errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM
             ? LinkFree::unknown
             : LinkFree::no;
}

}  // namespace

std::optional<std::string> kernelResolvedPath(const std::filesystem::path& path) {
  // The common case, a path that is its own resolution, costs one call.
  if (writtenAsResolved(path.native())) {
    switch (reachedThroughNoLink(path)) {
      case LinkFree::yes:
        return path.native();
      case LinkFree::no:
        return std::nullopt;
      case LinkFree::unknown:
        break;
    }
  }
  const FileDescriptor opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!opened.valid()) {
    return std::nullopt;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(opened.get());
  std::array<char, 4097> name{};
  const ssize_t length = ::readlink(link.c_str(), name.data(), name.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= name.size()) {
    return std::nullopt;
  }
  const std::string_view text(name.data(), static_cast<std::size_t>(length));
  // A name that is not absolute is one the kernel could not reach from this
  // process's root; one that ends " (deleted)" may be a file removed since
  // the open, or a file named so: realpath tells.
  if (text.front() != '/' || text.ends_with(" (deleted)")) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace larkferry
