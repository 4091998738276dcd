// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkferry {

// `path` with every symbolic link in it resolved, as the kernel resolved it
// to open the path, where realpath(3) reads the links of every component in
// turn. A path written as its own resolution (absolute, no "." or "..") that
// the kernel opens through no link at all is its own answer (one openat2
// with RESOLVE_NO_SYMLINKS); any other gets the name the kernel gives the
// path it opened (one open(O_PATH), one readlink of /proc/self/fd/N).
// Nothing when the path cannot be opened (the caller's own resolution then
// says why) or the kernel's answer is not a path it can stand for: no /proc,
// a file or folder removed meanwhile (" (deleted)"), a mount out of this
// process's reach. The answer is absolute and holds no "." or ".." and no
// link.
std::optional<std::string> kernelResolvedPath(const std::filesystem::path& path);

}  // namespace larkferry
