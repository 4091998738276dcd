// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>

namespace larkferry {

// What a folder on a share must do for verified copies to be kept there, in
// the order the probe tries them.
enum class ShareAbility {
  create,             // a new file is created (O_CREAT|O_EXCL)
  exclusiveCreation,  // a second exclusive creation of the same name is refused with EEXIST
  write,              // the file takes every byte written to it
  attributes,         // its extended attributes are read, or refused as unsupported
  flush,              // fsync and close of the written file succeed
  times,              // a modification time set on it is kept, to the second
  readBack,           // the file, read again past this machine's cache, holds what was written
  stability,          // nothing about it changes while it is only read
  removal,            // the file can be removed again
};

struct ShareProbeFailure {
  ShareAbility missing;
  int error = 0;  // the errno of the failed call; 0 when the call succeeded with a wrong answer
};

// Tries in `folder` what the engine does with every copy it keeps on a share:
// creates a hidden file exclusively, checks that a second exclusive creation
// of it is refused, writes it, asks for its access ACL as the metadata copy
// does (ENODATA and the "not supported" answers are fine: the copy skips
// what a share cannot hold; Debian's `rclone mount` answers EIO, which
// would fail every copy), flushes and closes it, sets its modification time
// (as the copy does last) and reads it back to the second, reads the file
// back with the client's cache of it dropped first (as the NAS side of a
// manifest is read), checks that its inode, size and modification time did
// not move meanwhile (a manifest of a file that does is never proven), and
// removes it. Returns the first ability that is missing, or nothing.
//
// Leaves nothing behind, except when the folder lets a file be created but
// not removed; a crash in between leaves one empty or small file named
// ".larkferry-check-" followed by 16 hexadecimal digits.
std::optional<ShareProbeFailure> probeShareFolder(const std::filesystem::path& folder);

}  // namespace larkferry
