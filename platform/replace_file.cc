// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_descriptor.h"

namespace larkferry {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!out.valid()) {
    fail(errno, "Could not create a file beside " + file.string());
  }
  const auto abandon = [&](int error, const std::string& what) {
    ::unlink(temporary.c_str());
    fail(error, what);
  };
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      abandon(n < 0 ? errno : EIO, "Could not write " + file.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) {
    abandon(errno, "Could not write " + file.string());
  }
  if (const int error = out.close(); error != 0) {
    abandon(error, "Could not write " + file.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    abandon(errno, "Could not replace " + file.string());
  }
  const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) {
    fail(errno, "Could not flush the folder of " + file.string());
  }
}

}  // namespace larkferry
