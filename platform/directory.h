// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace larkferry {

// The names in a folder, "." and ".." left out, in ascending byte order.
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::string> listDirectory(const std::filesystem::path& folder);

// Something is at `path`, a symbolic link counting as itself (lstat). Any
// failure, not only ENOENT, counts as nothing there.
bool existsNotFollowingLinks(const std::filesystem::path& path);
// Something is at `path` once every symbolic link is followed (stat).
bool existsFollowingLinks(const std::filesystem::path& path);

}  // namespace larkferry
