// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/exclusive_rename.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif

namespace larkferry {

namespace {

int renameNoReplace(const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  // glibc has a renameat2 wrapper from 2.28 on. syscall also returns -1 and sets errno, so the
  // caller handles both branches alike.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#endif
}

}  // namespace

RenameOutcome renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameNoReplace(from.c_str(), to.c_str()) == 0) {
    return RenameOutcome::renamed;
  }
  const int error = errno;
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP) {
    return RenameOutcome::unsupported;
  }
  throw std::system_error(error, std::generic_category(),
                          "renaming " + from.string() + " to " + to.string());
}

}  // namespace larkferry
