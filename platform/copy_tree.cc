// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/metadata_copy.h"
#include "platform/task_pool.h"

namespace larkferry {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& path, int error) {
  throw CopyFailure(path.string() + ": " + std::generic_category().message(error));
}

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
  throw CopyFailure(path.string() + ": " + reason);
}

const char* describeSpecialType(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return "of an unknown type";
}

[[noreturn]] void refuseSpecial(const fs::path& path, mode_t mode) {
  fail(path, std::string("cannot copy ") + describeSpecialType(mode) +
                 "; only files, folders and symbolic links are copied");
}

// The names in the open folder `dirFd`, sorted so that copies and their
// failures happen in a repeatable order.
std::vector<std::string> listFolder(int dirFd, const fs::path& path) {
  // fdopendir takes over the descriptor it is given; keep `dirFd` ours.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    fail(path, errno);
  }
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listFd);
    fail(path, error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) {
        fail(path, error);
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct stat statEntry(int dirFd, const char* name, const fs::path& path) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(path, errno);
  }
  return st;
}

int openFolder(int dirFd, const char* name, const fs::path& path) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail(path, errno);
  }
  return fd;
}

// Sum of the sizes of the regular files at and below the entry. Readdir's
// file types are not trusted (GVFS gives none); every entry is lstat'ed.
std::int64_t measure(int dirFd, const char* name, const fs::path& path) {
  const struct stat st = statEntry(dirFd, name, path);
  if (S_ISREG(st.st_mode)) {
    return st.st_size;
  }
  if (S_ISLNK(st.st_mode)) {
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    refuseSpecial(path, st.st_mode);
  }
  const FileDescriptor folder(openFolder(dirFd, name, path));
  std::int64_t total = 0;
  for (const std::string& child : listFolder(folder.get(), path)) {
    total += measure(folder.get(), child.c_str(), path / child);
  }
  return total;
}

// Where one entry of the copy lives: a folder descriptor (AT_FDCWD for the
// roots, which are named by their full paths) and a name within it.
struct Place {
  int dirFd;
  const char* name;
  const fs::path& path;
};

// Files up to this size are copied by helper threads, several at once: on a
// share, a small file's copy is mostly round trips to the server (create,
// write, times, close) that need not wait for each other. A larger file is
// copied by the calling thread, chunk after chunk, with its progress.
constexpr std::int64_t kCopiedByHelpers = 1 << 20;
constexpr std::size_t kHelperThreads = 8;
// Folders whose entries have all been handed out and whose small files may
// still be copying. Creating a file takes its folder's lock, so helpers that
// all create in one folder wait for each other: 10,000 files of 16 KiB in
// 100 folders take 0.19 s by eight threads one folder at a time, 0.05 s
// spread over four folders (fifteen processors; 0.17 s and 0.13-0.16 s on
// two).
constexpr std::size_t kFoldersInFlight = 4;

class TreeCopier {
 public:
  TreeCopier(std::int64_t total, const CopyProgress& progress, RateLimit* limit, bool targetOnFuse)
      : total_(total), progress_(progress), limit_(limit), targetOnFuse_(targetOnFuse) {}

  // The copy as copyTree describes it.
  void copy(const Place& source, const Place& target) {
    try {
      report();
      copyEntry(source, target);
      while (!closing_.empty()) {
        closeOldestFolder();
      }
    } catch (const CopyFailure&) {
      // Every file handed out comes before what failed here in the tree's
      // order: the first of them to fail is the one to report.
      awaitHelpers();
      if (const std::exception_ptr first = firstFailedFile()) {
        std::rethrow_exception(first);
      }
      throw;
    } catch (...) {
      awaitHelpers();
      throw;
    }
  }

  void copyEntry(const Place& source, const Place& target) {
    const struct stat st = statEntry(source.dirFd, source.name, source.path);
    if (S_ISREG(st.st_mode)) {
      copyFileHere(source, target);
    } else if (S_ISDIR(st.st_mode)) {
      copyFolder(source, target);
    } else if (S_ISLNK(st.st_mode)) {
      copyLink(source, target, st);
    } else {
      refuseSpecial(source.path, st.st_mode);
    }
  }

  // continueFileCopy's file: the target's first `kept` bytes stay.
  void continueFile(const Place& source, const Place& target, std::int64_t kept) {
    done_ = kept;
    report();
    copyFile(
        source, target,
        [&](std::int64_t bytesDone) {
          done_ = kept + bytesDone;
          reportFromStep();
        },
        kept);
  }

 private:
  void report() {
    if (progress_) {
      total_ = std::max(total_, done_);
      progress_(done_, total_);
    }
  }

  // A source file opened to be copied, and the status flags to read it
  // with: those it was opened with, but blocking.
  struct SourceFile {
    FileDescriptor file;
    int readingFlags;
  };

  static SourceFile openSourceFile(const Place& source) {
    // O_NONBLOCK: should a FIFO or device have taken the file's place since
    // it was measured, opening it must neither hang nor have side effects.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_NOATIME keeps the copy from touching the source's access time where
    // we may ask for it (our own files, or root); elsewhere it is refused.
    int readingFlags = O_NOATIME;
    int fd = ::openat(source.dirFd, source.name, flags | O_NOATIME);
    if (fd < 0 && (errno == EPERM || errno == EINVAL)) {
      readingFlags = 0;
      fd = ::openat(source.dirFd, source.name, flags);
    }
    if (fd < 0) {
      fail(source.path, errno);
    }
    return SourceFile{FileDescriptor(fd), readingFlags};
  }

  // Copies one regular file and returns the bytes it copied. `copied` hears
  // each chunk's bytes so far; without it the file is copied quietly (on a
  // helper). With `kept`, the target exists and keeps its first `kept`
  // bytes: it is cut there, and the source copied on from there.
  std::int64_t copyFile(const Place& source, const Place& target,
                        const std::function<void(std::int64_t)>& copied,
                        std::optional<std::int64_t> kept = std::nullopt) {
    const SourceFile opened = openSourceFile(source);
    const FileDescriptor& input = opened.file;
    struct stat st {};
    if (::fstat(input.get(), &st) != 0) {
      fail(source.path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
      refuseSpecial(source.path, st.st_mode);
    }
    // F_SETFL sets every status flag a descriptor can change at once.
    if (::fcntl(input.get(), F_SETFL, opened.readingFlags) != 0) {
      fail(source.path, errno);
    }
    // Created with the source's permission bits (the owner's reading and
    // writing kept for the copy), so that the mode step usually finds them in
    // place and a share is spared a round trip per file (see the header on
    // who can reach it meanwhile).
    const mode_t creation = (st.st_mode & 0777) | S_IRUSR | S_IWUSR;
    // GVFS opens an existing file for appending only: cut to the kept part,
    // its end is where the copy goes on.
    bool appending = false;
    const auto openTarget = [&] {
      if (!kept) {
        return ::openat(target.dirFd, target.name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation);
      }
      const int writable = ::openat(target.dirFd, target.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (writable >= 0 || (errno != EOPNOTSUPP && errno != ENOTSUP)) {
        return writable;
      }
      appending = true;
      return ::openat(target.dirFd, target.name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    };
    FileDescriptor output(openTarget());
    if (output.get() < 0) {
      fail(target.path, errno);
    }
    if (kept) {
      continueAt(input.get(), st, source, output.get(), target, *kept);
    }
    // copy_file_range refuses a target open for appending.
    const auto copyBytes = appending ? copyDataByReadWrite : copyData;
    std::int64_t bytes = 0;
    runStep(source, target, [&] {
      copyBytes(input.get(), output.get(), [&](std::int64_t bytesDone) {
        if (limit_ != nullptr) {
          limit_->take(bytesDone - bytes);
        }
        bytes = bytesDone;
        if (copied) {
          copied(bytesDone);
        }
      });
      copyMetadataExceptTimes(input.get(), output.get());
    });
    if (const int error = output.close(); error != 0) {
      fail(target.path, error);
    }
    // GVFS's SMB backend stamps a file with the time it is closed, dropping
    // times set through the open descriptor; set by name once the close has
    // reached the share, they stay.
    if (targetOnFuse_) {
      awaitClose(target.dirFd, target.name);
    }
    runStep(source, target, [&] { setTimesAt(st, target.dirFd, target.name); });
    return bytes;
  }

  // Cuts the existing copy open at `output` to its first `kept` bytes and
  // sets both files' offsets there, so that the copy goes on from them.
  static void continueAt(int input, const struct stat& source, const Place& sourcePlace, int output,
                         const Place& target, std::int64_t kept) {
    struct stat copy {};
    if (::fstat(output, &copy) != 0) {
      fail(target.path, errno);
    }
    if (!S_ISREG(copy.st_mode)) {
      fail(target.path, "the copy to continue is not a regular file");
    }
    if (kept < 0 || kept > copy.st_size || kept > source.st_size) {
      fail(target.path, "the copy holds less than the part to keep");
    }
    if (copy.st_size > kept && ::ftruncate(output, kept) != 0) {
      fail(target.path, errno);
    }
    // Open for appending, the copy's writes land at its end, which is now
    // `kept`, and the offset is set there all the same.
    if (::lseek(output, kept, SEEK_SET) != kept) {
      fail(target.path, errno);
    }
    if (::lseek(input, kept, SEEK_SET) != kept) {
      fail(sourcePlace.path, errno);
    }
  }

  // A file copied by the calling thread, its progress reported chunk by chunk.
  void copyFileHere(const Place& source, const Place& target) {
    const std::int64_t before = done_;
    copyFile(source, target, [&](std::int64_t bytesDone) {
      done_ = before + bytesDone;
      reportFromStep();
    });
  }

  // A folder being copied: its small files are the helpers' (one group of
  // the pool), its metadata is copied once they have all ended.
  struct FolderCopy {
    std::optional<FileDescriptor> input;
    std::optional<FileDescriptor> output;
    fs::path source;
    fs::path target;
    std::size_t filesLeft = 0;  // guarded by mutex_
  };

  void copyFolder(const Place& source, const Place& target) {
    FolderCopy& folder = *folders_.emplace_back(std::make_unique<FolderCopy>());
    folder.source = source.path;
    folder.target = target.path;
    folder.input.emplace(openFolder(source.dirFd, source.name, source.path));
    if (::mkdirat(target.dirFd, target.name, 0700) != 0) {
      fail(target.path, errno);
    }
    folder.output.emplace(openFolder(target.dirFd, target.name, target.path));
    // Small files go to the helpers; anything else is copied here meanwhile,
    // a subfolder's small files beside this folder's. Once a file has
    // failed, nothing more is handed out.
    const std::size_t group = folders_.size();
    for (const std::string& child : listFolder(folder.input->get(), source.path)) {
      stopIfAFileFailed();
      const fs::path childSource = source.path / child;
      const fs::path childTarget = target.path / child;
      const struct stat st = statEntry(folder.input->get(), child.c_str(), childSource);
      if (S_ISREG(st.st_mode) && st.st_size <= kCopiedByHelpers) {
        handOut(folder, child, childSource, childTarget, group);
        continue;
      }
      copyEntry(Place{folder.input->get(), child.c_str(), childSource},
                Place{folder.output->get(), child.c_str(), childTarget});
    }
    closing_.push_back(&folder);
    while (closing_.size() > kFoldersInFlight) {
      closeOldestFolder();
    }
  }

  // One small file of `folder` to the helpers, numbered in the tree's order.
  void handOut(FolderCopy& folder, const std::string& child, const fs::path& childSource,
               const fs::path& childTarget, std::size_t group) {
    if (!pool_) {
      pool_ = std::make_unique<TaskPool>(kHelperThreads);
    }
    auto copy = [this, &folder, order = handedOut_++, child, childSource, childTarget] {
      std::int64_t bytes = 0;
      std::exception_ptr failure;
      try {
        bytes = copyFile(Place{folder.input->get(), child.c_str(), childSource},
                         Place{folder.output->get(), child.c_str(), childTarget}, {});
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        copied_ += bytes;
        if (failure) {
          failedFiles_.emplace(order, failure);
          aFileFailed_ = true;
        }
        --folder.filesLeft;
        --filesLeft_;
        untold_ = true;
      }
      ended_.notify_all();
    };
    {
      const std::lock_guard lock(mutex_);
      ++folder.filesLeft;
      ++filesLeft_;
    }
    try {
      pool_->post(std::move(copy), group);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      --folder.filesLeft;
      --filesLeft_;
      throw;
    }
  }

  // Waits for the small files of the folder handed out longest ago, telling
  // progress as they end, and copies its metadata, which writing its
  // entries would change. A failed file, there or anywhere, ends the copy.
  void closeOldestFolder() {
    FolderCopy& folder = *closing_.front();
    closing_.pop_front();
    std::unique_lock lock(mutex_);
    for (;;) {
      ended_.wait(lock, [&] { return folder.filesLeft == 0 || untold_; });
      if (std::exchange(untold_, false)) {
        const std::int64_t bytes = std::exchange(copied_, 0);
        lock.unlock();
        done_ += bytes;
        report();
        lock.lock();
      }
      if (folder.filesLeft == 0) {
        break;
      }
    }
    lock.unlock();
    stopIfAFileFailed();
    runStep(Place{AT_FDCWD, folder.source.c_str(), folder.source},
            Place{AT_FDCWD, folder.target.c_str(), folder.target},
            [&] { copyMetadata(folder.input->get(), folder.output->get()); });
    folder.input.reset();
    folder.output.reset();
  }

  void stopIfAFileFailed() {
    if (aFileFailed_) {
      std::rethrow_exception(firstFailedFile());  // the copy waits, then takes the first
    }
  }

  // Waits for every file handed out, telling nothing.
  void awaitHelpers() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return filesLeft_ == 0; });
  }

  std::exception_ptr firstFailedFile() {
    const std::lock_guard lock(mutex_);
    return failedFiles_.empty() ? nullptr : failedFiles_.begin()->second;
  }

  void copyLink(const Place& source, const Place& target, const struct stat& st) {
    // st_size is the text's length, but some file systems report 0; grow
    // until readlink leaves room to spare, which proves nothing was cut.
    std::string text(static_cast<std::size_t>(std::max<off_t>(st.st_size, 63)) + 1, '\0');
    for (;;) {
      const ssize_t length = ::readlinkat(source.dirFd, source.name, text.data(), text.size());
      if (length < 0) {
        fail(source.path, errno);
      }
      if (static_cast<std::size_t>(length) < text.size()) {
        text.resize(static_cast<std::size_t>(length));
        break;
      }
      text.resize(text.size() * 2);
    }
    if (::symlinkat(text.c_str(), target.dirFd, target.name) != 0) {
      fail(target.path, errno);
    }
    runStep(source, target,
            [&] { copyLinkMetadataAt(source.dirFd, source.name, target.dirFd, target.name); });
  }

  // Reports progress from within runStep, so that what the caller's callback
  // throws leaves runStep as it was thrown, not as a failed step.
  void reportFromStep() {
    try {
      report();
    } catch (...) {
      progressError_ = std::current_exception();
      throw ProgressThrew{};
    }
  }

  // Runs a step of the metadata layer, naming the side that failed.
  template <typename Step>
  void runStep(const Place& source, const Place& target, Step step) {
    try {
      step();
    } catch (const ProgressThrew&) {
      std::rethrow_exception(progressError_);
    } catch (const SourceReadError& error) {
      fail(source.path, error.code().value());
    } catch (const std::system_error& error) {
      fail(target.path, error.code().value());
    }
  }

  struct ProgressThrew {};  // no std::exception, so no step handler takes it

  std::int64_t done_ = 0;
  std::int64_t total_;
  const CopyProgress& progress_;
  RateLimit* const limit_;  // none: as fast as the disks go
  const bool targetOnFuse_;
  std::exception_ptr progressError_;
  // Every folder copied, in the order begun, open until its metadata is
  // copied; those whose entries have all been handed out and whose metadata
  // is still to copy, in the order their last entry was.
  std::vector<std::unique_ptr<FolderCopy>> folders_;
  std::deque<FolderCopy*> closing_;
  std::size_t handedOut_ = 0;  // small files, numbered in the tree's order
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t filesLeft_ = 0;                              // guarded by mutex_
  std::int64_t copied_ = 0;                                // bytes not told yet, guarded by mutex_
  bool untold_ = false;                                    // guarded by mutex_
  std::map<std::size_t, std::exception_ptr> failedFiles_;  // by order, guarded by mutex_
  std::atomic<bool> aFileFailed_ = false;                  // failedFiles_ is not empty
  // Last: its end waits for every task, which uses the folders above.
  std::unique_ptr<TaskPool> pool_;  // started with the first small file
};

}  // namespace

void copyTree(const fs::path& source, const fs::path& target, const CopyProgress& progress) {
  copyTree(source, target, measure(AT_FDCWD, source.c_str(), source), progress);
}

void copyTree(const fs::path& source, const fs::path& target, std::int64_t total,
              const CopyProgress& progress, RateLimit* limit) {
  TreeCopier copier(total, progress, limit, onFuseFileSystem(target.parent_path()));
  copier.copy(Place{AT_FDCWD, source.c_str(), source}, Place{AT_FDCWD, target.c_str(), target});
}

void continueFileCopy(const fs::path& source, const fs::path& target, std::int64_t kept,
                      std::int64_t total, const CopyProgress& progress, RateLimit* limit) {
  TreeCopier copier(total, progress, limit, onFuseFileSystem(target.parent_path()));
  copier.continueFile(Place{AT_FDCWD, source.c_str(), source},
                      Place{AT_FDCWD, target.c_str(), target}, kept);
}

}  // namespace larkferry
