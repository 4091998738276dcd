// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Replaces a small file whole: the new bytes go to a hidden temporary file
// beside it (".{name}.XXXXXX"), which gets `mode` and is flushed, then is
// renamed over the file, and the folder is flushed. After a crash the file
// holds the old bytes or the new ones, never a part, and a temporary file may
// be left beside it, which nothing reads.
//
// Throws std::system_error naming the file; the old file is then untouched
// and the temporary file removed.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace larkferry {

void replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

}  // namespace larkferry
