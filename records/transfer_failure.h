// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace larkferry {

// The error raised for every decision and every failed file operation the
// user must see. Its message is one complete sentence, shown as it stands.
class TransferFailure : public std::runtime_error {
 public:
  explicit TransferFailure(const std::string& message) : std::runtime_error(message) {}

  std::string message() const { return what(); }
};

// "{label} failed for {path}: {errno text}. The NAS copy and any remaining
// local files are retained." The first form takes errno: call it right after
// the failing system call.
TransferFailure callFailure(std::string_view label, const std::filesystem::path& path);
TransferFailure callFailure(std::string_view label, const std::filesystem::path& path, int error);

}  // namespace larkferry
