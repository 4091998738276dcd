// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace larkferry::test {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + file.string());
  }
  std::ostringstream bytes;
  // For an empty file this sets failbit on bytes, but nothing tests it and the result is an empty
  // string.
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path());
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

void setTimes(const fs::path& path, timespec accessed, timespec modified) {
  const timespec times[2] = {accessed, modified};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
  }
}

void setTreeTimes(const fs::path& path, timespec when) {
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      setTimes(entry.path(), when, when);
    }
  }
  setTimes(path, when, when);
}

void setTreeTimes(const fs::path& path, std::int64_t secondsAgo) {
  setTreeTimes(path, timespec{std::time(nullptr) - secondsAgo, 0});
}

void dropCachedPages(const fs::path& file) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throw std::system_error(errno, std::generic_category(), "open " + file.string());
  }
  // Dirty pages are not dropped by the advice, so they must reach storage first.
  const bool written = ::fsync(descriptor) == 0;
  // posix_fadvise returns its error instead of setting errno. After a failed fsync, errno is saved
  // here before close can overwrite it.
  const int error = written ? ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) : errno;
  ::close(descriptor);
  if (!written || error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "drop the cached pages of " + file.string());
  }
}

std::string patternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // An xorshift generator stays at zero once its state is zero; the + 1 prevents that for seed 0.
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

void appendToFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
  out.close();
  if (!out) {
    throw std::runtime_error("cannot append to " + file.string());
  }
}

mode_t permissions(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  }
  return info.st_mode & 07777;
}

std::vector<std::string> treeListing(const fs::path& folder) {
  std::vector<std::string> lines;
  if (!fs::exists(fs::symlink_status(folder))) {
    return lines;
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    const char* kind = fs::is_symlink(status) ? "l " : fs::is_directory(status) ? "d " : "f ";
    lines.push_back(kind + entry.path().lexically_relative(folder).string());
  }
  // Directory iteration has no specified order, so unsorted listings of equal trees could differ.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace larkferry::test
