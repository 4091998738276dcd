// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where the user keeps downloads, as the desktop records it.
//
// The folder is XDG_DOWNLOAD_DIR of the user-dirs file when that names a
// folder inside `home` other than `home` itself (a localised desktop has
// ~/Téléchargements or ~/Загрузки); in every other case, the file missing,
// unreadable, without the entry, or naming a folder elsewhere, it is
// home/Downloads. A folder outside the home is refused because the engine
// deletes what it moved from there: it must be a folder of this user's own.
//
// The user-dirs file is $XDG_CONFIG_HOME/user-dirs.dirs when `home` is the
// home of this process's user ($HOME) and XDG_CONFIG_HOME is absolute, else
// home/.config/user-dirs.dirs: a configuration folder belongs to the user
// whose home it is, as for the state folder.
//
// Nothing is checked on disk beyond reading the file: the folder may not
// exist, which the engine's check of Downloads then reports.

#include <filesystem>
#include <optional>
#include <string_view>

namespace larkferry {

std::filesystem::path downloadsFolder(const std::filesystem::path& home);

// The folder that the text of a user-dirs file names as XDG_DOWNLOAD_DIR,
// when it lies inside `home` and is not `home` itself. The value is either
// "$HOME/…" (or "${HOME}/…") or an absolute path, in double quotes, with
// backslash escapes; the last assignment wins, as when the shell reads it.
std::optional<std::filesystem::path> downloadDirFromUserDirs(std::string_view text,
                                                             const std::filesystem::path& home);

}  // namespace larkferry
