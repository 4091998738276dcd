// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/nas_destination.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

#include "platform/share_probe.h"
#include "records/transfer_failure.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

constexpr std::array kNetworkFileSystems = {"smbfs", "nfs", "afpfs", "webdav", "sshfs", "rclone"};

constexpr const char* kUnavailable =
    "The NAS folder is unavailable. Local downloads will stay on this computer.";
constexpr const char* kKindsAccepted =
    "Choose a folder on an SMB, NFS, SFTP, WebDAV or AFP share, or on an rclone mount.";

// Characters a mount source may keep in the URL: RFC 3986 unreserved and
// reserved ones, less "?" and "#", which in a share name would cut the path
// short.
bool urlCharacter(unsigned char c) {
  // ASCII only, whatever the locale: every other byte is escaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  static constexpr std::string_view kAllowed = "-._~:/[]@!$&'()*+,;=";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Linux reports mount sources unescaped (the kernel's CIFS source, GVFS share
// names once decoded), so a share named "media files" has a space in its
// source. Such bytes are percent-encoded rather than refused: the URL must
// still name the share so that it can be mounted again. An escape already in
// the text is kept as it stands.
std::string urlEscaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool escape = c == '%' && i + 2 < text.size() &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    if (escape || (c != '%' && urlCharacter(c))) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  return url;
}

// The schemes of the mount sources that name a desktop's mount by its URL
// (platform/mount_table.h). A kernel mount's source never has one of these:
// davfs2's is an http(s) URL, the others are "//server/share", "host:/export",
// "user@host:/path" or an rclone "remote:path".
bool isDesktopURL(std::string_view source) {
  static constexpr std::array kSchemes = {"smb://", "sftp://", "dav://", "davs://",
                                          "afp://", "nfs://",  "ftp://", "ftps://"};
  return std::any_of(kSchemes.begin(), kSchemes.end(),
                     [&](const char* scheme) { return source.starts_with(scheme); });
}

// The URL of a desktop's share, or nothing for a share the system mounted.
std::optional<std::string> desktopURL(const std::string& fileSystem, const std::string& source,
                                      const std::string& mountPoint) {
  if (isDesktopURL(source)) {
    return source;
  }
  // A GVFS SMB share keeps the kernel CIFS form of its source; its folder
  // name tells it from a kernel mount.
  if (fileSystem == "smbfs" && source.starts_with("//") &&
      fs::path(mountPoint).filename().string().starts_with("smb-share:")) {
    return "smb:" + source;
  }
  return std::nullopt;
}

std::string describedMount(const std::string& fileSystem) {
  static const std::map<std::string_view, std::string_view> kDescriptions = {
      {"smbfs", "an SMB share"},
      {"nfs", "an NFS share"},
      {"sshfs", "an SFTP share"},
      {"webdav", "a WebDAV share"},
      {"afpfs", "an AFP share"},
      {"rclone", "an rclone mount"},
      {"ftp", "an FTP share"},
      {"ftps", "an FTP share"},
      {"fuse.curlftpfs", "an FTP share mounted with curlftpfs"},
      {"fuse.s3fs", "an S3 bucket mounted with s3fs"},
      {"ceph", "a CephFS file system"},
      {"fuse.ceph-fuse", "a CephFS file system"},
      {"glusterfs", "a GlusterFS volume"},
      {"fuse.glusterfs", "a GlusterFS volume"},
      {"lustre", "a Lustre file system"},
      {"9p", "a 9p share of a virtual machine's host"},
      {"afs", "an AFS file system"},
      {"ncpfs", "a NetWare share"},
      {"fuse.smbnetfs", "an SMB network browser mounted with smbnetfs"},
      {"google-drive", "a Google Drive mounted by the desktop"},
      {"mtp", "a phone or media player mounted by the desktop"},
      {"gphoto2", "a camera mounted by the desktop"},
  };
  const auto found = kDescriptions.find(fileSystem);
  if (found != kDescriptions.end()) {
    return std::string(found->second);
  }
  return "a network mount of type " + fileSystem;
}

// What the probe found missing, as the end of "… is an SFTP share …".
std::string missingAbility(const ShareProbeFailure& failure) {
  const std::string reason =
      failure.error != 0 ? std::string(" (") + std::strerror(failure.error) + ")" : "";
  switch (failure.missing) {
    case ShareAbility::create:
      if (failure.error == EROFS || failure.error == EACCES || failure.error == EPERM) {
        return "without write access" + reason;
      }
      return "where no file can be created" + reason;
    case ShareAbility::exclusiveCreation:
      return "without exclusive creation: a second file of the same name was not refused" + reason;
    case ShareAbility::write:
      return "where a file cannot be written" + reason;
    case ShareAbility::attributes:
      return "that fails to read a file's extended attributes" + reason;
    case ShareAbility::flush:
      return "without flushes: a file written there could not be flushed to the server" + reason;
    case ShareAbility::times:
      return "without modification times: a time set on a file there was not kept" + reason;
    case ShareAbility::readBack:
      return "that does not read back what was written there" + reason;
    case ShareAbility::stability:
      return "whose files change after they are written: the modification time of one moved "
             "while it was only read";
    case ShareAbility::removal:
      return "where a file cannot be removed" + reason;
  }
  return "that cannot hold verified copies" + reason;
}

std::string advice(const std::string& fileSystem, const ShareProbeFailure& failure) {
  if (failure.missing == ShareAbility::create &&
      (failure.error == EROFS || failure.error == EACCES || failure.error == EPERM)) {
    return "Choose a folder you can write to.";
  }
  if (fileSystem == "rclone" && failure.missing == ShareAbility::attributes) {
    return "Mount it with rclone mount2 instead of rclone mount, or choose a folder on another "
           "share.";
  }
  if (fileSystem == "rclone" && failure.missing == ShareAbility::times) {
    return "Mount it without --no-modtime, or choose a folder on another share.";
  }
  return "Choose a folder on another share.";
}

// The nearest folder above `folder` that exists, or nothing.
std::optional<fs::path> nearestExistingAbove(const fs::path& folder) {
  for (fs::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
    struct stat info {};
    if (::stat(above.c_str(), &info) == 0) {
      return above;
    }
    if (above == above.root_path()) {
      break;
    }
  }
  return std::nullopt;
}

// The sentence for a chosen folder that is not there: a name that is wrong on
// a share that is mounted, a share that is not mounted, or a folder that is
// not on any share.
std::string missingFolderMessage(const fs::path& folder, const MountTable& mounts) {
  const std::optional<fs::path> above = nearestExistingAbove(folder);
  MountInfo mount;
  try {
    if (!above) {
      return kUnavailable;
    }
    mount = mounts.mountHolding(*above);
  } catch (const std::exception&) {
    return kUnavailable;
  }
  const std::string text = folder.string();
  if (mount.fileSystem == "fuse.gvfsd-fuse" || mount.fileSystem == "fuse.kio-fuse") {
    return text + " is on a share that is not mounted. Mount the share in the file manager, " +
           "then choose the folder again.";
  }
  if (!mount.local) {
    const NASDestination share{text, mount.mountPoint, mount.mountSource, mount.fileSystem};
    return "There is no folder " + share.place() + " on " + describedMount(mount.fileSystem) +
           ". Check its name, or create the folder first.";
  }
  return "There is no folder " + text + ". Check its name, and that its share is mounted.";
}

}  // namespace

std::string NASDestination::placeOf(const fs::path& inside) const {
  const std::optional<std::string> url = desktopURL(fileSystem, mountSource, mountPoint);
  const fs::path below = inside.lexically_relative(mountPoint);
  if (!url || below.empty() || *below.begin() == "..") {
    return inside.string();
  }
  std::string place = *url;
  for (const auto& part : below) {
    if (part != ".") {
      place += "/" + part.string();
    }
  }
  return place;
}

std::optional<std::string> NASDestination::reconnectURL() const {
  if (fileSystem != "smbfs" || !mountSource.starts_with("//")) {
    return std::nullopt;
  }
  // Without a server there is nothing to connect to.
  if (mountSource.size() == 2 || mountSource[2] == '/') {
    return std::nullopt;
  }
  return "smb:" + urlEscaped(mountSource);
}

std::string standardizedPath(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

NASDestination NASDestination::inspect(const std::filesystem::path& folder,
                                       const MountTable& mounts) {
  MountInfo mount;
  try {
    mount = mounts.mountHolding(folder);
  } catch (const std::system_error&) {
    throw TransferFailure(kUnavailable);
  }
  if (mount.local || mount.mountPoint == "/") {
    throw TransferFailure("Choose a folder on a mounted network share, rather than a local disk.");
  }
  const NASDestination found{standardizedPath(folder), mount.mountPoint, mount.mountSource,
                             mount.fileSystem};
  if (mount.fileSystem == "fuse.gvfsd-fuse" || mount.fileSystem == "fuse.kio-fuse") {
    throw TransferFailure(found.path +
                          " holds the shares the desktop mounted, and is none of them. Choose a "
                          "folder inside one of its shares.");
  }
  const bool network = std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(),
                                 mount.fileSystem) != kNetworkFileSystems.end();
  if (!network) {
    throw TransferFailure(found.place() + " is " + describedMount(mount.fileSystem) +
                          ", not a kind of share that verified copies are kept on. " +
                          kKindsAccepted);
  }
  return found;
}

NASDestination NASDestination::choose(const fs::path& folder, const MountTable& mounts) {
  struct stat info {};
  const bool measured = ::stat(folder.c_str(), &info) == 0;
  if (!measured && (errno == ENOENT || errno == ENOTDIR)) {
    throw TransferFailure(missingFolderMessage(fs::path(standardizedPath(folder)), mounts));
  }
  NASDestination chosen = inspect(folder, mounts);
  if (measured && !S_ISDIR(info.st_mode)) {
    throw TransferFailure(chosen.place() + " is a file, not a folder. Choose a folder.");
  }
  return chosen;
}

void NASDestination::checkAbilities() const {
  if (const auto failure = probeShareFolder(path)) {
    throw TransferFailure(place() + " is " + describedMount(fileSystem) + " " +
                          missingAbility(*failure) + ". " + advice(fileSystem, *failure));
  }
}

}  // namespace larkferry
