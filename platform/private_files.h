// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Folders and files only their owner may open, whatever the umask: the
// settings, which name the user's shares and the update feed.

#include <filesystem>

namespace larkferry {

// Makes `file` a file only its owner may read or write (0600) inside a
// folder only its owner may enter (0700): the folder is made if missing
// (the folders above it as they would be, with the umask), the file created
// empty if missing, and both set to those modes when they are this user's,
// so a file an earlier version left readable to all is closed too. A writer
// that replaces the file keeps its mode (QSettings does, through QSaveFile).
// Links are followed: a settings folder kept elsewhere stays where it is.
// Throws std::filesystem::filesystem_error naming the first step that failed.
void makePrivateFile(const std::filesystem::path& file);

}  // namespace larkferry
