// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What every command of larkferryctl shares: its exit statuses, as the usage
// text documents them, and the error for a command line it cannot take.

#include <stdexcept>

namespace larkferry::cli {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kNeedsAttention = 3;

// A command line that cannot be taken; main prints it with a pointer to --help.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace larkferry::cli
