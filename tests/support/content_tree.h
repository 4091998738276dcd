// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace larkferry::test {

// What an entry and everything below it hold, without metadata, keyed by the
// path relative to the entry ("" for the entry itself): "file <SHA-256>",
// "directory" or "link <target text>". Two trees are equal exactly when they
// hold the same bytes under the same names.
using ContentTree = std::map<std::string, std::string>;

// The tree at `root`, links not followed; empty when nothing is there.
// Throws std::runtime_error when something there cannot be read.
ContentTree contentTree(const std::filesystem::path& root);

// One line per entry, for failure messages.
std::string describe(const ContentTree& tree);

}  // namespace larkferry::test
