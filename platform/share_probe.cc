// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/share_probe.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"

namespace larkferry {
namespace {

// Large enough to pass through more than one FUSE write and read request.
constexpr std::size_t kProbeBytes = 256 * 1024;

std::uint64_t randomWord() {
  std::uint64_t word = 0;
  // Only a fresh name depends on it: a short read still gives a usable one.
  if (::getrandom(&word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) {
    word ^=
        static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
  }
  return word;
}

std::string probeName(std::uint64_t word) {
  char name[40];
  std::snprintf(name, sizeof name, ".larkferry-check-%016llx",
                static_cast<unsigned long long>(word));
  return name;
}

// Bytes that differ from one probe to the next, so that a stale copy of an
// earlier probe never reads back as this one.
std::vector<char> probeBytes(std::uint64_t seed) {
  std::vector<char> bytes(kProbeBytes);
  std::uint64_t state = seed | 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

int writeAll(int descriptor, const std::vector<char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (put == 0) {
      return EIO;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

// 0 when the file holds exactly `expected`, -1 when it holds other bytes,
// else the errno of the call that failed.
int readBack(const std::string& path, const std::vector<char>& expected) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    return errno;
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> got(expected.size() + 1);
  std::size_t used = 0;
  while (used < got.size()) {
    const ssize_t n = ::read(file.get(), got.data() + used, got.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  got.resize(used);
  return got == expected ? 0 : -1;
}

}  // namespace

std::optional<ShareProbeFailure> probeShareFolder(const std::filesystem::path& folder) {
  const std::uint64_t word = randomWord();
  const std::string path = (folder / probeName(word)).string();
  const std::vector<char> bytes = probeBytes(word);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

  FileDescriptor file(::open(path.c_str(), kFlags, 0600));
  if (!file.valid()) {
    return ShareProbeFailure{ShareAbility::create, errno};
  }
  const auto failed = [&](ShareAbility ability, int error) {
    file.reset();
    ::unlink(path.c_str());
    return ShareProbeFailure{ability, error};
  };
  {
    FileDescriptor second(::open(path.c_str(), kFlags, 0600));
    if (second.valid() || errno != EEXIST) {
      return failed(ShareAbility::exclusiveCreation, second.valid() ? 0 : errno);
    }
  }
  if (const int error = writeAll(file.get(), bytes)) {
    return failed(ShareAbility::write, error);
  }
  if (::fgetxattr(file.get(), "system.posix_acl_access", nullptr, 0) < 0 && errno != ENODATA &&
      errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS) {
    return failed(ShareAbility::attributes, errno);
  }
  if (::fsync(file.get()) != 0) {
    return failed(ShareAbility::flush, errno);
  }
  if (const int error = file.close()) {
    return failed(ShareAbility::flush, error);
  }
  // A time well in the past, whole seconds: shares keep at least those.
  const struct timespec times[2] = {{0, UTIME_NOW},
                                    {static_cast<time_t>(1'000'000'000 + word % 100'000'000), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(ShareAbility::times, errno);
  }
  struct stat written {};
  if (::lstat(path.c_str(), &written) != 0) {
    return failed(ShareAbility::readBack, errno);
  }
  if (written.st_mtim.tv_sec != times[1].tv_sec) {
    return failed(ShareAbility::times, 0);
  }
  if (const int result = readBack(path, bytes)) {
    return failed(ShareAbility::readBack, result > 0 ? result : 0);
  }
  struct stat read {};
  if (::lstat(path.c_str(), &read) != 0) {
    return failed(ShareAbility::readBack, errno);
  }
  if (read.st_ino != written.st_ino || read.st_size != written.st_size ||
      read.st_mtim.tv_sec != written.st_mtim.tv_sec ||
      read.st_mtim.tv_nsec != written.st_mtim.tv_nsec) {
    return failed(ShareAbility::stability, 0);
  }
  if (::unlink(path.c_str()) != 0) {
    return ShareProbeFailure{ShareAbility::removal, errno};
  }
  return std::nullopt;
}

}  // namespace larkferry
