// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/exclusive_link.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace larkferry {

LinkOutcome linkExclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    return LinkOutcome::linked;
  }
  // Kept now, since building the message may change errno.
  const int error = errno;
  if (error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS ||
      error == EMLINK || error == EXDEV) {
    return LinkOutcome::unsupported;
  }
  throw std::system_error(error, std::generic_category(),
                          "linking " + from.string() + " to " + to.string());
}

}  // namespace larkferry
