// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/mount_table.h"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/hex_digit.h"
#include "platform/resolved_path.h"

namespace larkferry {
namespace {

constexpr char kSystemMountinfo[] = "/proc/self/mountinfo";
constexpr std::string_view kGvfsFuseType = "fuse.gvfsd-fuse";
constexpr std::string_view kKioFuseType = "fuse.kio-fuse";

// Gives back the reference that mnt_new_table handed out; entries found in the table must not be
// used after this.
struct TableRelease {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
using TablePtr = std::unique_ptr<libmnt_table, TableRelease>;

// libmount returns null for a field an entry lacks, and building a std::string from null is
// undefined.
std::string textOf(const char* text) {
  return text != nullptr ? text : "";
}

// Reads errno itself, so call it straight after the failed call, before anything that could
// overwrite errno.
[[noreturn]] void throwErrno(const char* call, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(call) + " " + path.string());
}

std::string resolvedPath(const std::filesystem::path& path) {
  if (auto resolved = kernelResolvedPath(path)) {
    return std::move(*resolved);
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (resolved == nullptr) {
    throwErrno("realpath", path);
  }
  return resolved.get();
}

std::string reportedType(const std::string& kernelType) {
  static const std::map<std::string_view, std::string_view> kNetworkNames = {
      {"cifs", "smbfs"},         {"smb3", "smbfs"},
      {"smbfs", "smbfs"},        {"nfs", "nfs"},
      {"nfs4", "nfs"},           {"davfs", "webdav"},
      {"fuse.davfs2", "webdav"}, {"afpfs", "afpfs"},
      {"fuse.afpfs", "afpfs"},   {"fuse.sshfs", "sshfs"},
      {"fuse.rclone", "rclone"},
  };
  auto found = kNetworkNames.find(kernelType);
  return found != kNetworkNames.end() ? std::string(found->second) : kernelType;
}

// Beyond the types reported under a network name: the remote file systems
// met on desktops and clusters. A file system missing here is taken as local,
// so the list errs towards what someone could mount as a "NAS" by mistake.
bool isRemoteType(const std::string& kernelType) {
  static const std::set<std::string_view> kRemote = {
      "cifs",
      "smb3",
      "smbfs",
      "nfs",
      "nfs4",
      "davfs",
      "fuse.davfs2",
      "afpfs",
      "fuse.afpfs",
      "fuse.sshfs",
      "fuse.rclone",
      "ceph",
      "fuse.ceph-fuse",
      "glusterfs",
      "fuse.glusterfs",
      "9p",
      "afs",
      "ncpfs",
      "fuse.curlftpfs",
      "fuse.s3fs",
      "lustre",
      "fuse.smbnetfs",
      kGvfsFuseType,
      kKioFuseType,
  };
  return kRemote.contains(kernelType);
}

// GVFS escapes reserved characters of each value as %XX; a '%' without two
// hex digits is kept as written rather than guessed at.
std::string uriUnescaped(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      // "%2C" gives 2 * 16 + 12 = 44, a comma. The result is not scanned again, so "%252C" becomes
      // "%2C" and stays so.
      plain += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// A GVFS share folder name, "kind:key=value,key=value", values unescaped.
struct GvfsFolder {
  std::string kind;
  std::map<std::string, std::string> keys;

  // A missing key and an empty value look the same to callers: both give "".
  std::string value(const std::string& key) const {
    auto found = keys.find(key);
    return found != keys.end() ? found->second : "";
  }
};

// Splits on commas before unescaping, so an escaped comma stays inside its value. Items without
// '=' are dropped, a repeated key keeps its last value, and a name without a colon gives an empty
// kind.
GvfsFolder parseGvfsFolder(std::string_view name) {
  GvfsFolder folder;
  std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    return folder;
  }
  folder.kind = name.substr(0, colon);
  std::string_view rest = name.substr(colon + 1);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      folder.keys[std::string(item.substr(0, equals))] = uriUnescaped(item.substr(equals + 1));
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return folder;
}

// "[user@]host[:port]"
std::string authority(const GvfsFolder& folder, const std::string& hostKey) {
  std::string text;
  if (!folder.value("user").empty()) {
    text += folder.value("user") + "@";
  }
  text += folder.value(hostKey);
  if (!folder.value("port").empty()) {
    text += ":" + folder.value("port");
  }
  return text;
}

MountInfo gvfsShare(const std::string& gvfsMountPoint, const std::string& folderName) {
  MountInfo share;
  share.mountPoint = (std::filesystem::path(gvfsMountPoint) / folderName).string();
  share.local = false;
  GvfsFolder folder = parseGvfsFolder(folderName);
  if (folder.kind == "smb-share") {
    std::string user;
    if (!folder.value("user").empty()) {
      // A domain only qualifies a user name; alone it names no one to sign in as.
      if (!folder.value("domain").empty()) {
        user = folder.value("domain") + ";";
      }
      user += folder.value("user") + "@";
    }
    std::string port = folder.value("port").empty() ? "" : ":" + folder.value("port");
    share.fileSystem = "smbfs";
    share.mountSource = "//" + user + folder.value("server") + port + "/" + folder.value("share");
  } else if (folder.kind == "sftp") {
    share.fileSystem = "sshfs";
    share.mountSource = "sftp://" + authority(folder, "host");
  } else if (folder.kind == "dav" || folder.kind == "davs") {
    bool secure = folder.kind == "davs" || folder.value("ssl") == "true";
    share.fileSystem = "webdav";
    share.mountSource = std::string(secure ? "davs://" : "dav://") + authority(folder, "host") +
                        folder.value("prefix");
  } else if (folder.kind == "afp-volume") {
    share.fileSystem = "afpfs";
    share.mountSource = "afp://" + authority(folder, "host") + "/" + folder.value("volume");
  } else if (folder.kind == "nfs") {
    share.fileSystem = "nfs";
    share.mountSource = "nfs://" + authority(folder, "host") + folder.value("prefix");
  } else if (!folder.kind.empty() && !folder.value("host").empty()) {
    share.fileSystem = folder.kind;
    share.mountSource = folder.kind + "://" + authority(folder, "host") + folder.value("prefix");
  } else {
    share.fileSystem = folder.kind.empty() ? "gvfs" : folder.kind;
    share.mountSource = folderName;
  }
  return share;
}

// Below a kio-fuse mount every URL lives at PROTOCOL/AUTHORITY/PATH, the
// authority as "[user@]host[:port]". An SMB URL's first path component is the
// share, so an SMB share is three folders deep, every other kind two. Returns
// nothing for the folders above a share.
std::optional<MountInfo> kioFuseShare(const std::filesystem::path& kioMountPoint,
                                      const std::filesystem::path& below) {
  std::vector<std::string> parts;
  for (const auto& part : below) {
    parts.push_back(part.string());
  }
  const bool smb = !parts.empty() && parts[0] == "smb";
  const std::size_t depth = smb ? 3 : 2;
  if (parts.size() < depth) {
    return std::nullopt;
  }
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> kKinds = {
      {"smb", {"smbfs", "smb"}},       {"sftp", {"sshfs", "sftp"}}, {"webdav", {"webdav", "dav"}},
      {"webdavs", {"webdav", "davs"}}, {"nfs", {"nfs", "nfs"}},
  };
  const std::string& protocol = parts[0];
  const auto kind = kKinds.find(protocol);
  MountInfo share;
  share.local = false;
  share.mountPoint = (kioMountPoint / parts[0] / parts[1]).string();
  share.fileSystem = kind != kKinds.end() ? std::string(kind->second.first) : protocol;
  share.mountSource =
      (kind != kKinds.end() ? std::string(kind->second.second) : protocol) + "://" + parts[1];
  if (smb) {
    share.mountPoint += "/" + parts[2];
    share.mountSource += "/" + parts[2];
  }
  return share;
}

[[noreturn]] void throwUnreadable(const std::filesystem::path& file, int error) {
  throw std::runtime_error("The mount table " + file.string() +
                           " could not be read: " + std::strerror(error) + ".");
}

// The text of the table at `file`, read through `descriptor` when it is open
// (from its start), else by opening the file.
std::string readText(const std::filesystem::path& file, int descriptor = -1) {
  const FileDescriptor opened(descriptor >= 0 ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const int from = descriptor >= 0 ? descriptor : opened.get();
  if (from < 0 || ::lseek(from, 0, SEEK_SET) != 0) {
    throwUnreadable(file, errno);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throwUnreadable(file, errno);
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

TablePtr parseTable(const std::filesystem::path& file, std::string& text) {
  TablePtr table(mnt_new_table());
  if (table == nullptr) {
    throwUnreadable(file, ENOMEM);
  }
  if (text.empty()) {
    return table;
  }
  FILE* const stream = ::fmemopen(text.data(), text.size(), "r");
  if (stream == nullptr) {
    throwUnreadable(file, errno);
  }
  const int rc = mnt_table_parse_stream(table.get(), stream, file.c_str());
  std::fclose(stream);
  if (rc < 0) {
    throwUnreadable(file, -rc);
  }
  return table;
}

// No cache is set on the table, so libmount compares mount points as written
// and never stats another mount's point (a frozen share would block that).
libmnt_fs* deepestMountAbove(libmnt_table* table, const std::filesystem::path& resolved) {
  std::filesystem::path candidate = resolved;
  for (;;) {
    libmnt_fs* fs = mnt_table_find_target(table, candidate.c_str(), MNT_ITER_BACKWARD);
    if (fs != nullptr || candidate == candidate.root_path()) {
      return fs;
    }
    candidate = candidate.parent_path();
  }
}

}  // namespace

// The table as last read, parsed again only when its text changed: the
// running system's table (a file of procfs) is read again only when poll()
// on a descriptor of it reports a change of the mounts since; a table in a
// file is read (one open and read) at every lookup, and parsed again when
// its text differs. What calls a lookup makes depends on the files alone,
// never on the clock, so a run repeats the same calls.
class MountTable::Reading {
 public:
  explicit Reading(std::filesystem::path file) : file_(std::move(file)) {}

  // The table as it is now; the mutex must be held while it is used.
  libmnt_table* current(const std::unique_lock<std::mutex>&) {
    if (!events_) {
      watch();
    }
    std::string text;
    if (events_) {
      // POLLPRI (with POLLERR) when the mounts changed since the last poll;
      // a poll that fails counts as a change. Polled before the table is
      // read, so that a change after the reading is reported next time.
      pollfd watch{events_->get(), POLLPRI, 0};
      if (::poll(&watch, 1, 0) == 0 && table_ != nullptr) {
        return table_.get();
      }
      text = readText(file_, events_->get());
    } else {
      text = readText(file_);
    }
    if (table_ == nullptr || text != text_) {
      table_.reset();
      table_ = parseTable(file_, text);
      text_ = std::move(text);
    }
    return table_.get();
  }

  std::mutex& mutex() { return mutex_; }

 private:
  // Keeps a descriptor of the system's table, whose changes poll() reports.
  void watch() {
    if (watchedOnce_) {
      return;
    }
    watchedOnce_ = true;
    if (!file_.native().starts_with("/proc/")) {
      return;
    }
    FileDescriptor opened(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    struct statfs on {};
    if (opened.valid() && ::fstatfs(opened.get(), &on) == 0 && on.f_type == PROC_SUPER_MAGIC) {
      events_.emplace(std::move(opened));
    }
  }

  const std::filesystem::path file_;
  std::mutex mutex_;
  bool watchedOnce_ = false;
  std::optional<FileDescriptor> events_;  // of the system's table, polled
  std::string text_;
  TablePtr table_;
};

MountTable::MountTable() : MountTable(kSystemMountinfo) {}

MountTable::MountTable(std::filesystem::path mountinfoFile)
    : mountinfoFile_(std::move(mountinfoFile)),
      reading_(std::make_shared<Reading>(mountinfoFile_)) {}

MountInfo MountTable::mountHolding(const std::filesystem::path& path) const {
  struct statfs measured;
  if (::statfs(path.c_str(), &measured) != 0) {
    throwErrno("statfs", path);
  }
  std::string resolved = resolvedPath(path);

  const std::unique_lock lock(reading_->mutex());
  libmnt_fs* fs = deepestMountAbove(reading_->current(lock), resolved);
  if (fs == nullptr) {
    throw std::runtime_error("The mount table " + mountinfoFile_.string() + " holds no mount for " +
                             resolved + ".");
  }

  MountInfo mount;
  mount.mountPoint = textOf(mnt_fs_get_target(fs));
  mount.mountSource = textOf(mnt_fs_get_source(fs));
  std::string kernelType = textOf(mnt_fs_get_fstype(fs));
  mount.fileSystem = reportedType(kernelType);
  // The GVFS folder itself is no share, yet everything below it is remote and
  // it is no place to keep anything: it counts as remote, under its own type.
  mount.local = !isRemoteType(kernelType);

  if (kernelType == kGvfsFuseType || kernelType == kKioFuseType) {
    std::filesystem::path below =
        std::filesystem::path(resolved).lexically_relative(mount.mountPoint);
    if (below.empty() || below == ".") {
      return mount;
    }
    if (kernelType == kGvfsFuseType) {
      return gvfsShare(mount.mountPoint, below.begin()->string());
    }
    if (auto share = kioFuseShare(mount.mountPoint, below)) {
      return *share;
    }
  }
  return mount;
}

std::vector<MountInfo> MountTable::networkShares() const {
  // Taken out of the table under the lock; a GVFS folder is listed after.
  std::vector<MountInfo> remote;
  {
    const std::unique_lock lock(reading_->mutex());
    libmnt_table* table = reading_->current(lock);
    libmnt_iter* each = mnt_new_iter(MNT_ITER_FORWARD);
    if (each == nullptr) {
      throw std::runtime_error("The mount table " + mountinfoFile_.string() +
                               " could not be read: out of memory.");
    }
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table, each, &fs) == 0) {
      const std::string kernelType = textOf(mnt_fs_get_fstype(fs));
      if (kernelType == kKioFuseType || !isRemoteType(kernelType)) {
        continue;
      }
      remote.push_back(MountInfo{
          .mountPoint = textOf(mnt_fs_get_target(fs)),
          .mountSource = textOf(mnt_fs_get_source(fs)),
          .fileSystem = kernelType,
          .local = false,
      });
    }
    mnt_free_iter(each);
  }
  std::vector<MountInfo> shares;
  for (MountInfo& mount : remote) {
    if (mount.fileSystem == kGvfsFuseType) {
      std::error_code error;
      for (std::filesystem::directory_iterator entry(mount.mountPoint, error), end;
           !error && entry != end; entry.increment(error)) {
        shares.push_back(gvfsShare(mount.mountPoint, entry->path().filename().string()));
      }
      continue;
    }
    mount.fileSystem = reportedType(mount.fileSystem);
    shares.push_back(std::move(mount));
  }
  return shares;
}

}  // namespace larkferry
