#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkferry::test {

struct CommandResult {
  std::int32_t status = 0;  // the exit status, or 128 + the signal that ended it
  std::string output;       // standard output and error, in order, as UTF-8
};

// Runs a program with exactly `arguments` (no shell), its standard output and
// error into one pipe, and waits for it. Throws std::system_error when it
// cannot be started.
CommandResult command(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace larkferry::test
