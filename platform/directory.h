#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace larkferry {

// The names in a folder, "." and ".." left out, in ascending byte order.
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::string> listDirectory(const std::filesystem::path& folder);

}  // namespace larkferry
