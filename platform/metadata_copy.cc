// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/metadata_copy.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"

namespace larkferry {

namespace {

// Large enough that a share's round trip per call does not dominate, small
// enough that progress moves often.
constexpr std::size_t kChunkBytes = 4 << 20;

// A write of up to this much goes to a FUSE share as one request with or
// without O_DIRECT (the kernel's default request is 128 KiB).
constexpr std::size_t kOneRequestBytes = 64 << 10;

constexpr long kFuseSuperMagic = 0x65735546;

constexpr char kAccessAclAttribute[] = "system.posix_acl_access";
constexpr char kDefaultAclAttribute[] = "system.posix_acl_default";

bool isUnsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS;
}

[[noreturn]] void throwTargetError(int error, const char* operation) {
  throw std::system_error(error, std::generic_category(), operation);
}

[[noreturn]] void throwSourceError(int error, const char* operation) {
  throw SourceReadError(error, std::generic_category(), operation);
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      // A file system that takes O_DIRECT only in aligned sizes refuses the
      // tail: it goes through the cache.
      const int flags = ::fcntl(fd, F_GETFL);
      if (error == EINVAL && flags >= 0 && (flags & O_DIRECT) != 0 &&
          ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) {
        continue;
      }
      throwTargetError(error, "write");
    }
    if (written == 0) {
      // Only a broken file system answers a non-empty write with nothing;
      // retrying would spin forever.
      throwTargetError(EIO, "write");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Writes a copy's pages behind it. Each range just written starts on its way
// to storage at once, so that the flush after the copy finds little left to
// write, and the range before it is waited for and dropped from the cache, so
// that the cache holds at most two chunks of a copy however large it is. A
// page cannot be dropped while it is being written: without the wait a large
// copy filled the cache with its own pages, which took memory the system had
// to find for every one of them (a copy of 1 GiB to a local disk took 2.0-2.5
// s instead of 0.4 s right after another large write), and evicted what was
// worth keeping. A verification drops a copy's pages before reading it anyway.
//
// A failed write-back is the copy's failure: it would otherwise be reported to
// this wait alone, and not to a flush of the file made later.
class WriteBehind {
 public:
  // `start`: where the copy's first byte lands in `targetFd`; -1 (not known)
  // turns this off.
  WriteBehind(int targetFd, off_t start) : fd_(targetFd), on_(start >= 0), start_(start) {}

  // The copy has `done` bytes now, the last `length` of them just written.
  void written(std::int64_t done, std::int64_t length) {
    if (!on_) {
      return;
    }
    const off_t offset = start_ + done - length;
    if (!sync(offset, length, SYNC_FILE_RANGE_WRITE)) {
      return;
    }
    if (previousLength_ > 0 &&
        sync(previous_, previousLength_,
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)) {
      ::posix_fadvise(fd_, previous_, previousLength_, POSIX_FADV_DONTNEED);
    }
    previous_ = offset;
    previousLength_ = length;
  }

 private:
  // False, and off from then on, where the file system has no such call.
  bool sync(off_t offset, off_t length, unsigned int flags) {
    if (::sync_file_range(fd_, offset, length, flags) == 0) {
      return true;
    }
    const int error = errno;
    if (error != EINVAL && error != ESPIPE && !isUnsupported(error)) {
      throwTargetError(error, "sync_file_range");
    }
    on_ = false;
    return false;
  }

  int fd_;
  bool on_;
  off_t start_;
  off_t previous_ = 0;
  off_t previousLength_ = 0;
};

// While it lives, `targetFd` is written with O_DIRECT if it is on FUSE: a
// share without a write-back cache (sshfs, GVFS) sends each write() to its
// server as small requests one after another, and with O_DIRECT a large write
// goes out as many requests at once. Best effort.
class DirectWrites {
 public:
  explicit DirectWrites(int targetFd) : fd_(targetFd) {
    struct statfs info {};
    const int flags = ::fcntl(fd_, F_GETFL);
    on_ = ::fstatfs(fd_, &info) == 0 && info.f_type == kFuseSuperMagic && flags >= 0 &&
          ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
  }
  ~DirectWrites() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (on_ && flags >= 0 && (flags & O_DIRECT) != 0) {
      ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    }
  }
  DirectWrites(const DirectWrites&) = delete;
  DirectWrites& operator=(const DirectWrites&) = delete;

 private:
  int fd_;
  bool on_ = false;
};

struct MappedFree {
  std::size_t size;
  void operator()(char* data) const { ::munmap(data, size); }
};

// Page aligned, as O_DIRECT wants, and given back to the system when freed.
std::unique_ptr<char, MappedFree> mappedBuffer(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return std::unique_ptr<char, MappedFree>(static_cast<char*>(data), MappedFree{size});
}

// The first read of readWriteRest goes into a buffer on the stack: after
// copy_file_range it usually finds only the end, and a small file fits in it
// whole, so neither maps the chunk buffer. Mapping it and giving it back costs
// two calls, and the second makes every processor running one of the
// process's threads drop its address translations. No larger than one
// request, so that nothing read into it is written with O_DIRECT.
constexpr std::size_t kFirstReadBytes = kOneRequestBytes;

// Copies the rest of `sourceFd` into `targetFd` by read and write, of which
// `done` bytes are copied already, writing behind with `behind`.
void readWriteRest(int sourceFd, int targetFd, std::int64_t done, WriteBehind& behind,
                   const ByteProgress& progress, bool mayWriteDirect = true) {
  alignas(4096) char first[kFirstReadBytes];
  std::unique_ptr<char, MappedFree> mapped;
  char* buffer = first;
  std::size_t capacity = sizeof first;
  // Turned on only for a copy larger than one request: asking the file
  // system what it is costs a share a round trip, which a small file would
  // pay and never gain back.
  std::optional<DirectWrites> direct;
  for (;;) {
    const ssize_t got = ::read(sourceFd, buffer, capacity);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSourceError(errno, "read");
    }
    if (got == 0) {
      return;
    }
    if (mayWriteDirect && !direct && static_cast<std::size_t>(got) > kOneRequestBytes) {
      direct.emplace(targetFd);
    }
    writeAll(targetFd, buffer, static_cast<std::size_t>(got));
    done += got;
    behind.written(done, got);
    if (progress) {
      progress(done);
    }
    if (!mapped && static_cast<std::size_t>(got) == capacity) {
      mapped = mappedBuffer(kChunkBytes);
      buffer = mapped.get();
      capacity = kChunkBytes;
    }
  }
}

// The owner, group and mode `fd` has now. Asks for those alone, which a FUSE
// share answers from the attributes it holds, where a full stat after a write
// would be a round trip to the server. Unknown parts are left unset.
struct HeldAttributes {
  std::optional<std::pair<uid_t, gid_t>> owner;
  std::optional<mode_t> mode;
};

HeldAttributes heldAttributes(int fd) {
  struct statx target {};
  HeldAttributes held;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_UID | STATX_GID | STATX_MODE, &target) != 0) {
    return held;
  }
  if ((target.stx_mask & (STATX_UID | STATX_GID)) == (STATX_UID | STATX_GID)) {
    held.owner.emplace(target.stx_uid, target.stx_gid);
  }
  if ((target.stx_mask & STATX_MODE) != 0) {
    held.mode = static_cast<mode_t>(target.stx_mode);
  }
  return held;
}

// Returns whether the owner was changed.
bool copyOwner(const struct stat& source, int targetFd, const HeldAttributes& held) {
  // Giving a file the owner it has would only clear its set-id bits, which
  // the mode step sets after this, and the capabilities of a file the caller
  // has just created, which has none; on a share it costs a round trip for
  // every file.
  if (held.owner == std::pair(source.st_uid, source.st_gid)) {
    return false;
  }
  if (::fchown(targetFd, source.st_uid, source.st_gid) == 0) {
    return true;
  }
  int error = errno;
  if (error == EPERM) {
    // Not allowed to give the file away, but the group may still be one of ours.
    if (::fchown(targetFd, static_cast<uid_t>(-1), source.st_gid) == 0) {
      return true;
    }
    error = errno;
  }
  if (error != EPERM && !isUnsupported(error)) {
    throwTargetError(error, "fchown");
  }
  return false;
}

// What attr_copy_fd reported through its error callback. It calls the
// callback once per failed attribute and reports "not supported" on the target
// only once at the end (with errno set to ENOTSUP), so the first other errno is
// what counts. Which side failed is learnt from the path it quoted just before.
struct AttrCopyErrors {
  error_context context;  // first member: libattr hands &context back to us
  int error = 0;
  bool onSource = false;
  bool lastQuotedSource = false;
};

constexpr char kSourceLabel[] = "source";
constexpr char kTargetLabel[] = "target";

void recordAttrError(error_context* context, const char* /*format*/, ...) {
  const int error = errno;
  auto* errors = reinterpret_cast<AttrCopyErrors*>(context);
  if (errors->error != 0 || isUnsupported(error)) {
    return;
  }
  errors->error = error != 0 ? error : EIO;
  errors->onSource = errors->lastQuotedSource;
}

const char* noteQuotedName(error_context* context, const char* name) {
  const int savedErrno = errno;  // the error callback that follows reads it
  auto* errors = reinterpret_cast<AttrCopyErrors*>(context);
  if (name == kSourceLabel) {
    errors->lastQuotedSource = true;
  } else if (name == kTargetLabel) {
    errors->lastQuotedSource = false;
  }
  errno = savedErrno;
  return name;
}

void copyExtendedAttributes(int sourceFd, int targetFd) {
  // Most files carry none, which one call tells; the copy would list them
  // twice, measuring the list and then reading it.
  const ssize_t listed = ::flistxattr(sourceFd, nullptr, 0);
  if (listed == 0 || (listed < 0 && isUnsupported(errno))) {
    return;
  }
  if (listed < 0) {
    throwSourceError(errno, "reading extended attributes");
  }
  AttrCopyErrors errors;
  errors.context.error = &recordAttrError;
  errors.context.quote = &noteQuotedName;
  errors.context.quote_free = nullptr;
  // attr_copy_check_permissions leaves out what xattr.conf says to skip and
  // the ACL attributes, which the ACL steps carry.
  if (::attr_copy_fd(kSourceLabel, sourceFd, kTargetLabel, targetFd, &attr_copy_check_permissions,
                     &errors.context) == 0 ||
      errors.error == 0) {
    return;
  }
  if (errors.onSource) {
    throwSourceError(errors.error, "reading extended attributes");
  }
  throwTargetError(errors.error, "writing extended attributes");
}

struct AclFree {
  void operator()(void* acl) const { ::acl_free(acl); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Returns whether `fd` has an ACL beyond its mode bits; false where ACLs are
// not supported at all.
bool hasExtendedAcl(int fd, bool isSource, bool isFolder) {
  // Most files carry no ACL attribute at all, which one call tells, where
  // acl_extended_fd asks for the default ACL too, which only a folder has.
  if (!isFolder && ::fgetxattr(fd, kAccessAclAttribute, nullptr, 0) < 0 &&
      (errno == ENODATA || isUnsupported(errno))) {
    return false;
  }
  const int extended = ::acl_extended_fd(fd);
  if (extended >= 0) {
    return extended == 1;
  }
  if (isUnsupported(errno)) {
    return false;
  }
  if (isSource) {
    throwSourceError(errno, "reading the ACL");
  }
  throwTargetError(errno, "reading the ACL");
}

// Returns whether an ACL was set, which sets the mode's group bits too.
bool copyAccessAcl(int sourceFd, int targetFd, bool isFolder) {
  // A file without an extended ACL on either side is fully described by its
  // mode, which the mode step sets; skipping saves calls on shares.
  if (!hasExtendedAcl(sourceFd, true, isFolder) && !hasExtendedAcl(targetFd, false, isFolder)) {
    return false;
  }
  const AclHandle acl(::acl_get_fd(sourceFd));
  if (!acl) {
    if (isUnsupported(errno)) {
      return false;
    }
    throwSourceError(errno, "reading the ACL");
  }
  if (::acl_set_fd(targetFd, acl.get()) != 0) {
    if (!isUnsupported(errno)) {
      throwTargetError(errno, "setting the ACL");
    }
    return false;
  }
  return true;
}

// libacl reads a default ACL only by path, so the folder's attribute is
// carried as it stands; the kernel checks and translates it like an ACL.
void copyDefaultAcl(int sourceFd, int targetFd) {
  std::vector<char> value;
  for (;;) {
    const ssize_t size = ::fgetxattr(sourceFd, kDefaultAclAttribute, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || isUnsupported(errno)) {
        value.clear();
        break;
      }
      throwSourceError(errno, "reading the default ACL");
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(sourceFd, kDefaultAclAttribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) {  // ERANGE: it grew meanwhile; measure again
      throwSourceError(errno, "reading the default ACL");
    }
  }
  if (value.empty()) {
    // The target may have inherited one from its parent folder.
    if (::fremovexattr(targetFd, kDefaultAclAttribute) != 0 && errno != ENODATA &&
        !isUnsupported(errno)) {
      throwTargetError(errno, "removing the default ACL");
    }
    return;
  }
  if (::fsetxattr(targetFd, kDefaultAclAttribute, value.data(), value.size(), 0) != 0 &&
      !isUnsupported(errno)) {
    throwTargetError(errno, "setting the default ACL");
  }
}

void setOwnerAt(int dirFd, const char* name, const struct stat& source) {
  if (::fchownat(dirFd, name, source.st_uid, source.st_gid, AT_SYMLINK_NOFOLLOW) == 0) {
    return;
  }
  int error = errno;
  if (error == EPERM) {
    if (::fchownat(dirFd, name, static_cast<uid_t>(-1), source.st_gid, AT_SYMLINK_NOFOLLOW) == 0) {
      return;
    }
    error = errno;
  }
  if (error != EPERM && !isUnsupported(error)) {
    throwTargetError(error, "lchown");
  }
}

// FUSE hands a change of a link's owner or times to its daemon by path, and
// sshfs carries it out with the server's chown and utimes, which follow the
// link: the change lands on whatever the link points at, anywhere on the
// server (or fails when that does not exist). Nothing says which daemons keep
// to the link, so on FUSE a copied link keeps the owner and times it was
// created with.
bool onFuse(int dirFd, const char* name) {
  if (dirFd == AT_FDCWD) {
    const std::filesystem::path parent = std::filesystem::path(name).parent_path();
    return onFuseFileSystem(parent.empty() ? "." : parent);
  }
  struct statfs info {};
  return ::fstatfs(dirFd, &info) == 0 && info.f_type == kFuseSuperMagic;
}

struct stat statSource(int sourceFd) {
  struct stat source {};
  if (::fstat(sourceFd, &source) != 0) {
    throwSourceError(errno, "fstat");
  }
  return source;
}

// Everything copyMetadata carries but the times, in its order.
void copyAllButTimes(const struct stat& source, int sourceFd, int targetFd) {
  const HeldAttributes held = heldAttributes(targetFd);
  const bool ownerChanged = copyOwner(source, targetFd, held);
  copyExtendedAttributes(sourceFd, targetFd);
  const bool aclSet = copyAccessAcl(sourceFd, targetFd, S_ISDIR(source.st_mode));
  if (S_ISDIR(source.st_mode)) {
    copyDefaultAcl(sourceFd, targetFd);
  }
  // A file created with the source's permission bits usually has its mode
  // already; setting it again would cost a share a round trip. A new owner
  // (which clears set-id bits) or an ACL (which sets group bits) may have
  // changed it since it was measured.
  const mode_t wanted = source.st_mode & 07777;
  if (!ownerChanged && !aclSet && held.mode && (*held.mode & 07777) == wanted) {
    return;
  }
  if (::fchmod(targetFd, wanted) != 0 && !isUnsupported(errno)) {
    throwTargetError(errno, "fchmod");
  }
}

}  // namespace

void copyData(int sourceFd, int targetFd, const ByteProgress& progress) {
  WriteBehind behind(targetFd, ::lseek(targetFd, 0, SEEK_CUR));
  std::int64_t done = 0;
  for (;;) {
    const ssize_t copied = ::copy_file_range(sourceFd, nullptr, targetFd, nullptr, kChunkBytes, 0);
    if (copied > 0) {
      done += copied;
      behind.written(done, copied);
      if (progress) {
        progress(done);
      }
      continue;
    }
    if (copied == 0) {
      // Usually the end. Some file systems report 0 without copying (files
      // whose size is not known ahead), so read/write has the last word.
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EXDEV || errno == EINVAL || isUnsupported(errno)) {
      break;  // nothing was copied by the failed call; offsets are where they were
    }
    throwTargetError(errno, "copy_file_range");
  }
  readWriteRest(sourceFd, targetFd, done, behind, progress);
}

void copyDataByReadWrite(int sourceFd, int targetFd, const ByteProgress& progress) {
  // A target open for appending (GVFS opens an existing file for nothing
  // else) is written through the cache, without the write-behind: on FUSE
  // an appending write lands at the size the kernel last heard of, which a
  // direct write or a dropped range can leave behind the bytes already
  // written, and the next write then lands in their middle.
  const int flags = ::fcntl(targetFd, F_GETFL);
  const bool appending = flags >= 0 && (flags & O_APPEND) != 0;
  WriteBehind behind(targetFd, appending ? -1 : ::lseek(targetFd, 0, SEEK_CUR));
  readWriteRest(sourceFd, targetFd, 0, behind, progress, !appending);
}

struct stat copyMetadataExceptTimes(int sourceFd, int targetFd) {
  const struct stat source = statSource(sourceFd);
  copyAllButTimes(source, sourceFd, targetFd);
  return source;
}

void setTimesAt(const struct stat& source, int dirFd, const char* name) {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW) != 0 && !isUnsupported(errno)) {
    throwTargetError(errno, "utimensat");
  }
}

bool onFuseFileSystem(const std::filesystem::path& folder) {
  struct statfs info {};
  return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseSuperMagic;
}

void awaitClose(int dirFd, const char* name) {
  const FileDescriptor reopened(
      ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

void copyMetadata(int sourceFd, int targetFd) {
  const struct stat source = statSource(sourceFd);
  copyAllButTimes(source, sourceFd, targetFd);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(targetFd, times) != 0 && !isUnsupported(errno)) {
    throwTargetError(errno, "futimens");
  }
}

void copyLinkMetadataAt(int sourceDirFd, const char* sourceName, int targetDirFd,
                        const char* targetName) {
  struct stat source {};
  if (::fstatat(sourceDirFd, sourceName, &source, AT_SYMLINK_NOFOLLOW) != 0) {
    throwSourceError(errno, "lstat");
  }
  if (onFuse(targetDirFd, targetName)) {
    return;
  }
  setOwnerAt(targetDirFd, targetName, source);
  setTimesAt(source, targetDirFd, targetName);
}

void copyLinkMetadata(const std::filesystem::path& source, const std::filesystem::path& target) {
  copyLinkMetadataAt(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str());
}

}  // namespace larkferry
