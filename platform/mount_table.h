#pragma once

#include <filesystem>
#include <string>

namespace larkferry {

// What the mount that holds a path is, with network file systems under the
// names the rest of the program compares: "smbfs", "nfs", "webdav", "afpfs"
// and "sshfs". Every other type keeps the kernel's name.
struct MountInfo {
  std::string mountPoint;
  std::string mountSource;
  std::string fileSystem;
  bool local = true;  // false for every remote file system, listed or not

  bool operator==(const MountInfo&) const = default;
};

// The table of mounts, read afresh at every lookup so that a share that came
// or went between two calls is seen.
//
// A GVFS mount (one FUSE mount for all of a user's shares) is split into one
// mount per share folder: "smb-share:server=S,share=X,..." directly below it is
// the mount point of that share, with mount source "//S/X".
class MountTable {
 public:
  // The running system's table, /proc/self/mountinfo.
  MountTable();
  // A table in mountinfo format read from `mountinfoFile`; tests use it to
  // declare an ordinary folder a share.
  explicit MountTable(std::filesystem::path mountinfoFile);

  // The mount that holds `path`, symbolic links followed. Throws
  // std::system_error carrying statfs's errno when the path cannot be measured
  // (gone, or its share unmounted), and std::runtime_error when the table
  // cannot be read or holds no mount for the path.
  MountInfo mountHolding(const std::filesystem::path& path) const;

 private:
  std::filesystem::path mountinfoFile_;
};

}  // namespace larkferry
