// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

namespace larkferry {

// Called as data is copied, with the number of bytes of this copy done so far;
// the values only grow.
using ByteProgress = std::function<void(std::int64_t bytesDone)>;

// Thrown by the functions below when reading the source failed, so that a
// caller can name the source rather than the target in its diagnostic. Every
// other std::system_error they throw is about the target (or, for
// copy_file_range, about either side: the call does not say which).
class SourceReadError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Copies everything from `sourceFd`'s current offset to its end into
// `targetFd` at its current offset, with copy_file_range where the kernel can
// and read/write otherwise (between file systems, into pipes, on shares that
// refuse it). Every write is checked and short writes are continued: a lost
// share reports EIO on write while close may still succeed. Uses one fixed
// buffer, never the whole file, and writes the target behind the copy: each
// chunk starts on its way to storage as it is written, and the one before it
// is waited for and dropped from the page cache, where at most two chunks of
// the target stay (a write-back that fails is the copy's failure). `progress`
// (if set) is called after every chunk. Throws std::system_error carrying
// errno (SourceReadError for a failed read); exceptions from `progress` pass
// through.
void copyData(int sourceFd, int targetFd, const ByteProgress& progress = {});

// copyData without copy_file_range: read/write only.
void copyDataByReadWrite(int sourceFd, int targetFd, const ByteProgress& progress = {});

// Gives the open file or folder `targetFd` the metadata of `sourceFd`, in an
// order that keeps each step from undoing or blocking the next: owner (a
// change of owner clears set-id bits and file capabilities; not made when
// the target has that owner already), extended attributes (writing them
// needs the target still writable), the access ACL and for folders the
// default ACL (an ACL the target inherited from its parent is replaced by
// the source's), the mode with its set-id and sticky bits (not set when the
// target had it already and neither a new owner nor an ACL has changed it
// since), and the access and modification times last. The target is one the
// caller has just created.
//
// Attributes that /etc/xattr.conf marks "skip" are not copied; ACL attributes
// go through the ACL step instead. A step the target's file system does not
// support (EOPNOTSUPP/ENOTSUP/ENOSYS, and EPERM for the owner, where the
// group alone is then tried) is skipped, as shares refuse much of this.
// Throws std::system_error carrying errno on any other failure
// (SourceReadError when reading the source failed).
void copyMetadata(int sourceFd, int targetFd);

// copyMetadata without the times, for a caller that sets them with
// setTimesAt once the target is closed: some shares stamp a file with the
// time it is closed, dropping times set through the descriptor, so setting
// them before as well would only cost a share another round trip. Returns
// the source's status, whose times those are.
struct stat copyMetadataExceptTimes(int sourceFd, int targetFd);

// Gives the entry `name` in the open folder `dirFd` (AT_FDCWD allowed) the
// access and modification times of `source`, not following a symbolic link;
// skipped where the file system does not support it. Throws
// std::system_error carrying errno on any other failure.
void setTimesAt(const struct stat& source, int dirFd, const char* name);

// Whether `folder` is on a FUSE file system; false when statfs fails.
bool onFuseFileSystem(const std::filesystem::path& folder);

// For a file on FUSE that the caller has written and closed, before its
// times are set by name. The kernel hands a file's last close to the FUSE
// daemon without waiting for it; GVFS closes the file on its server only
// then, and its SMB server stamps the file with the time of that close, over
// times set meanwhile. GVFS keeps one handle per path, and opening the file
// again waits for a close in progress and ends a write still pending on it:
// so the file is opened for reading and closed. Best effort: a file that
// cannot be opened is left as it is.
void awaitClose(int dirFd, const char* name);

// Gives the symbolic link `target` the owner and times of the symbolic link
// `source`, following neither; unsupported steps are skipped as above. On a
// FUSE file system `target` is left as it is: there the change can reach the
// link's target instead (sshfs applies it on the server, following the link).
// Throws std::system_error carrying errno.
void copyLinkMetadata(const std::filesystem::path& source, const std::filesystem::path& target);

// copyLinkMetadata for links named relative to open folders (AT_FDCWD allowed).
void copyLinkMetadataAt(int sourceDirFd, const char* sourceName, int targetDirFd,
                        const char* targetName);

}  // namespace larkferry
