#pragma once

#include <stdexcept>
#include <string>

namespace larkferry {

// The error raised for every decision and every failed file operation the
// user must see. Its message is one complete sentence, shown as it stands.
class TransferFailure : public std::runtime_error {
 public:
  explicit TransferFailure(const std::string& message) : std::runtime_error(message) {}

  std::string message() const { return what(); }
};

}  // namespace larkferry
