#pragma once

#include <string>
#include <vector>

namespace larkferry::test {

struct ProgramResult {
  int exitStatus = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `arguments[0]` (a path) with exactly `arguments` and `environment`
// ("NAME=value" entries, nothing inherited), standard input from /dev/null,
// and waits for it. Throws std::system_error when it cannot be started.
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment);

}  // namespace larkferry::test
