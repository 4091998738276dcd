// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/mount_table.h"

namespace larkferry {

// The chosen NAS folder together with the mount it was found on.
struct NASDestination {
  std::string path;         // absolute, standardized, links not resolved
  std::string mountPoint;   // where the share holding `path` is mounted
  std::string mountSource;  // what is mounted there, e.g. "//server/share"
  std::string fileSystem;   // "smbfs", "nfs", "afpfs", "webdav", "sshfs" or "rclone"

  bool operator==(const NASDestination&) const = default;

  std::filesystem::path folder() const { return path; }

  // "smb:" followed by the mount source, for an SMB share whose source begins
  // with "//" and names a server; absent otherwise. Bytes a URL cannot hold
  // (a space in a share name, say) are percent-encoded; escapes already in
  // the source stay as they are.
  std::optional<std::string> reconnectURL() const;

  // Where the folder is, as people know it: on a share the desktop mounted
  // (GVFS, kio-fuse) the share's URL and the folders below it, e.g.
  // "smb://nas/media/Downloads" or "sftp://bob@nas/srv/Downloads"; on a share
  // the system mounted (kernel CIFS and NFS, sshfs, davfs2, rclone) the path
  // itself, which starts at the mount point people chose.
  std::string place() const { return placeOf(path); }
  // The same for `inside`, a path at or below the mount point; any other
  // path is returned as it stands.
  std::string placeOf(const std::filesystem::path& inside) const;

  // Measures the mount that holds `folder` (links followed) and accepts it
  // when it is a network share other than "/" of a kind that can hold
  // verified copies. Throws TransferFailure with the unavailable message when
  // the folder cannot be measured, with the network-share message when it is
  // on a local disk, and with a sentence that names the mount when it is a
  // network mount of another kind ("… is an FTP share, …").
  static NASDestination inspect(const std::filesystem::path& folder,
                                const MountTable& mounts = MountTable());

  // inspect() for a folder the user is choosing, with the sentences only a
  // choice needs: a folder that is not there is told apart from a share that
  // is not mounted, and a file from a folder. Writes nothing.
  static NASDestination choose(const std::filesystem::path& folder,
                               const MountTable& mounts = MountTable());

  // Tries the folder for what verified copies need (platform/share_probe.h)
  // and throws TransferFailure with a sentence that names the mount and what
  // it lacks ("… is an rclone mount without write access …") when something
  // is missing. Writes, and removes, one small hidden file in the folder.
  void checkAbilities() const;
};

// `path` made absolute-looking and canonical in text only: no "." or ".."
// components, no repeated or trailing slash. Links are not resolved.
std::string standardizedPath(const std::filesystem::path& path);

}  // namespace larkferry
