// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>

namespace larkferry {

enum class RenameOutcome {
  renamed,      // `from` now has the name `to`
  unsupported,  // the file system cannot rename without replacing; nothing changed
};

// Renames `from` to `to` only if `to` does not exist, atomically: an entry
// already at `to` (a file, a folder, even an empty one, or a dangling symbolic
// link) is never replaced. There is deliberately no fallback to a plain rename;
// a caller that gets `unsupported` must publish some other way.
//
// Returns `unsupported` when the kernel or the file system refuses the
// exclusive flag (EINVAL, ENOSYS, EOPNOTSUPP/ENOTSUP; sshfs answers EINVAL).
// EINVAL also covers renaming a folder into itself, which no caller does.
// Throws std::system_error carrying errno for every other failure, EEXIST
// when `to` is taken.
RenameOutcome renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace larkferry
