// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>

namespace larkferry {

enum class LinkOutcome {
  linked,       // `to` is now a second name of the file `from` names
  unsupported,  // the file system makes no hard links; nothing changed
};

// Gives the regular file `from` the further name `to` with link(2), which
// never replaces: a taken `to` (a file, a folder, a dangling symbolic link)
// fails with EEXIST and stays as it was. The new name appears whole or not at
// all, so a file published this way is never seen partly written.
//
// Calling sequence for a publication: linkExclusive(staged, published); on
// `linked`, remove the staged name (the data stays under the published one).
// A crash between the two leaves the same file under both names.
//
// Returns `unsupported` for the answers of file systems that cannot link
// (EPERM, EOPNOTSUPP/ENOTSUP, ENOSYS, EMLINK, EXDEV). Measured: sshfs with
// the OpenSSH hard-link extension links, and answers EEXIST on a taken name;
// GVFS's SMB backend answers EPERM on a free name and EEXIST on a taken one.
// Throws std::system_error carrying errno for every other failure.
LinkOutcome linkExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace larkferry
