// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace larkferry::test {

// What `body` raised, as the user would read it: a TransferFailure's sentence,
// "(not a TransferFailure) " and the text of any other exception, or
// "(no failure)".
std::string messageOf(const std::function<void()>& body);

// The lines of larkferryctl's output without the time of day each begins
// with; fails the test for a line without one.
std::vector<std::string> untimed(const std::string& text);

// The log line of a completed move of `name` published at `target`.
std::string movedLine(const std::string& name, const std::filesystem::path& target);

}  // namespace larkferry::test
