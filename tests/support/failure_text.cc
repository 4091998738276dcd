// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/failure_text.h"

#include <gtest/gtest.h>

#include <exception>
#include <regex>
#include <sstream>

#include "records/transfer_failure.h"

namespace larkferry::test {

std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const TransferFailure& failure) {
    return failure.message();
  } catch (const std::exception& error) {
    return std::string("(not a TransferFailure) ") + error.what();
  }
  // Reached only when the body returned normally, so a missing exception shows up as text.
  return "(no failure)";
}

std::vector<std::string> untimed(const std::string& text) {
  static const std::regex timed(R"(^\d\d:\d\d:\d\d  (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, timed)) {
      lines.push_back(match[1]);
    } else {
      ADD_FAILURE() << "no time of day on: " << line;
      lines.push_back(line);
    }
  }
  return lines;
}

std::string movedLine(const std::string& name, const std::filesystem::path& target) {
  return "Moved " + name + " → " + target.string() + ". NAS copy verified; local copy removed.";
}

}  // namespace larkferry::test
