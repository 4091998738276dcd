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
  std::string fileSystem;   // "smbfs", "nfs", "afpfs", "webdav" or "sshfs"

  bool operator==(const NASDestination&) const = default;

  std::filesystem::path folder() const { return path; }

  // "smb:" followed by the mount source, for an SMB share whose source begins
  // with "//" and names a server; absent otherwise. Bytes a URL cannot hold
  // (a space in a share name, say) are percent-encoded; escapes already in
  // the source stay as they are.
  std::optional<std::string> reconnectURL() const;

  // Measures the mount that holds `folder` (links followed) and accepts it
  // when it is a network share other than "/". Throws TransferFailure with
  // the unavailable message when the folder cannot be measured, and with the
  // network-share message when it is on a local disk.
  static NASDestination inspect(const std::filesystem::path& folder,
                                const MountTable& mounts = MountTable());
};

// `path` made absolute-looking and canonical in text only: no "." or ".."
// components, no repeated or trailing slash. Links are not resolved.
std::string standardizedPath(const std::filesystem::path& path);

}  // namespace larkferry
