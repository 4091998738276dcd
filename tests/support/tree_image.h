// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace larkferry::test {

// Everything at a path, by relative path (the entry itself under ""): "dir",
// "file:" followed by its bytes, or "link:" followed by its text. Two images
// are equal exactly when the trees hold the same names, kinds, bytes and link
// texts; times, modes and inodes are left out. A path that does not exist
// gives an empty image.
using TreeImage = std::map<std::string, std::string>;

// Reads the tree at `path` without following any link. Throws
// std::filesystem::filesystem_error when an entry cannot be read.
TreeImage imageOf(const std::filesystem::path& path);

// The names in `folder` that begin with `prefix`, in ascending order; none
// when the folder does not exist.
std::vector<std::string> namesStartingWith(const std::filesystem::path& folder,
                                           std::string_view prefix);

// The inode of the entry at `path` (links not followed). Throws
// std::system_error.
std::uint64_t inodeOf(const std::filesystem::path& path);

}  // namespace larkferry::test
