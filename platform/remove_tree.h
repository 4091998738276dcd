// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <filesystem>

namespace larkferry {

// Removes what is at `root` as std::filesystem::remove_all does: a folder
// with everything in it, a symbolic link as itself (never what it points
// to), nothing there being no error. The files of a folder are removed by up
// to `helpers` threads at once while the caller walks on: on a share each
// removal is a round trip to the server, and on a disk that discards freed
// blocks each one waits for the discard (sixteen at once took a tenth off
// the removal of 10,000 files on such a disk). A folder goes once everything
// in it has gone; folders are opened without following links, and every
// removal is made relative to its open folder, so a folder swapped for a
// link midway leads nowhere else.
//
// Throws std::filesystem::filesystem_error naming the entry at the first
// failure, once the removals already handed out have ended; whatever was not
// yet removed stays. An entry that vanishes meanwhile counts as removed.
void removeTree(const std::filesystem::path& root, std::size_t helpers = 16);

}  // namespace larkferry
