// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/transfer_failure.h"

#include <cerrno>
#include <system_error>

#include "platform/utf8.h"

namespace larkferry {

TransferFailure callFailure(std::string_view label, const std::filesystem::path& path) {
  return callFailure(label, path, errno);
}

TransferFailure callFailure(std::string_view label, const std::filesystem::path& path, int error) {
  return TransferFailure(std::string(label) + " failed for " + visibleText(path.string()) + ": " +
                         std::generic_category().message(error) +
                         ". The NAS copy and any remaining local files are retained.");
}

}  // namespace larkferry
