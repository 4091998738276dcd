// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/resolved_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/file_descriptor.h"

namespace larkferry {

std::optional<std::string> kernelResolvedPath(const std::filesystem::path& path) {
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
