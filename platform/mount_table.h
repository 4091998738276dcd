// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace larkferry {

// What the mount that holds a path is, with network file systems under the
// names the rest of the program compares: "smbfs", "nfs", "webdav", "afpfs",
// "sshfs" and "rclone". Every other type keeps the kernel's name ("ext4",
// "fuse.s3fs").
struct MountInfo {
  std::string mountPoint;
  std::string mountSource;
  std::string fileSystem;
  bool local = true;  // false for every remote file system, listed or not

  bool operator==(const MountInfo&) const = default;
};

// The table of mounts, as it is at each lookup, so that a share that came or
// went between two calls is seen: the running system's table is read again
// when the kernel reports a change of the mounts to poll() (POLLPRI), a
// table in a file is read at every lookup; either is parsed again only when
// its text changed. Copies of a MountTable share what they read; lookups may
// come from any thread.
//
// A GVFS mount (type "fuse.gvfsd-fuse", one FUSE mount for all of a user's
// shares) is split into one mount per share folder directly below it. The
// folder is the mount point; its name gives type and mount source, values
// URI-unescaped, keys in any order:
//
//   smb-share:[port=P,]server=S,share=X[,user=U][,domain=D]
//       "smbfs", "//[[D;]U@]S[:P]/X" (the kernel CIFS form; "smb:" + it is the URL)
//   sftp:host=H[,port=P][,user=U]
//       "sshfs", "sftp://[U@]H[:P]"
//   dav:host=H[,ssl=true][,port=P][,user=U][,prefix=/R]   (or davs:)
//       "webdav", "dav://[U@]H[:P]/R", or "davs://…" when ssl=true or davs:
//   afp-volume:host=H,volume=V[,port=P][,user=U]
//       "afpfs", "afp://[U@]H[:P]/V"
//   nfs:host=H[,port=P][,prefix=/E]
//       "nfs", "nfs://H[:P]/E"
//   any other "K:host=H,…" folder (ftp, google-drive, mtp, …): type K,
//       "K://[U@]H[:P][/R]"; without a host: type K ("gvfs" without a ':'),
//       mount source the folder name as GVFS wrote it.
//
// Outside SMB the mount source is the URL that mounts the share again with
// GVFS; SMB leaves out the scheme because callers prepend "smb:" to it exactly
// as to a kernel CIFS source. Every share folder is remote. The GVFS folder
// itself is reported as the FUSE mount (its kernel type and source), not local.
//
// A kio-fuse mount (type "fuse.kio-fuse", KDE's one FUSE mount for every URL
// an application opened) holds each URL at PROTOCOL/AUTHORITY/PATH. Its share
// folders are smb/AUTHORITY/SHARE ("smbfs", "smb://AUTHORITY/SHARE": a URL,
// so that nothing takes it for a kernel CIFS source and remounts it with
// GVFS elsewhere), sftp/AUTHORITY ("sshfs", "sftp://AUTHORITY"),
// webdav[s]/AUTHORITY ("webdav", "dav[s]://AUTHORITY"), nfs/AUTHORITY ("nfs",
// "nfs://AUTHORITY") and, for any other protocol K, K/AUTHORITY (type K,
// "K://AUTHORITY"). The folders above them are the FUSE mount itself, remote.
class MountTable {
 public:
  // The running system's table, /proc/self/mountinfo.
  MountTable();
  // A table in mountinfo format read from `mountinfoFile`; tests use it to
  // declare an ordinary folder a share.
  explicit MountTable(std::filesystem::path mountinfoFile);

  // The mount that holds `path`, symbolic links followed: the deepest mount
  // point above the resolved path, and of two mounts on the same point the one
  // listed later (mounted on top). Throws std::system_error carrying errno
  // (generic category) when statfs or realpath of the path fails (gone, or its
  // share unmounted), and std::runtime_error when the table cannot be read or
  // holds no mount for the path.
  MountInfo mountHolding(const std::filesystem::path& path) const;

  // Every network share in the table, in the table's order: each remote
  // mount other than the GVFS and kio-fuse mounts themselves, and in their
  // place the share folders directly below a GVFS mount (its own listing,
  // which the GVFS daemon answers without asking any server). No mount point
  // is statted, so a share that does not answer holds nothing up; throws
  // std::runtime_error when the table cannot be read.
  std::vector<MountInfo> networkShares() const;

 private:
  class Reading;  // the table as last read, and how to tell it changed

  std::filesystem::path mountinfoFile_;
  std::shared_ptr<Reading> reading_;
};

}  // namespace larkferry
