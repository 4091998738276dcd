// SPDX-License-Identifier: GPL-3.0-or-later
// Publication without overwriting: see engine/publication.h.

#include "engine/publication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/manifest_compare.h"
#include "platform/directory.h"
#include "platform/exclusive_link.h"
#include "platform/exclusive_rename.h"
#include "platform/file_descriptor.h"
#include "platform/metadata_copy.h"
#include "platform/task_pool.h"
#include "records/transfer_failure.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPublicationHelpers = 8;

std::size_t depth(const std::string& key) {
  std::size_t parts = 0;
  bool inPart = false;
  for (const char c : key) {
    if (c == '/') {
      inPart = false;
    } else if (!inPart) {
      inPart = true;
      ++parts;
    }
  }
  return parts;
}

fs::path entryPath(const fs::path& root, const std::string& key) {
  return key.empty() ? root : root / key;
}

// The keys of `contents`, longest first; equal lengths keep map order.
std::vector<std::string> longestFirst(const ContentManifest& contents) {
  std::vector<std::string> keys;
  for (const auto& [key, content] : contents) {
    keys.push_back(key);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return keys;
}

}  // namespace

void Publisher::publish(const fs::path& source, const fs::path& target,
                        const ContentManifest& contents, const LockHeld& lock,
                        TransferReceipt* receipt) const {
  if (hooks_.publicationOverride) {
    hooks_.publicationOverride(source, target, contents, lock);
    return;
  }
  try {
    // A staged file flushed for its verification needs no second flush for
    // having been renamed.
    struct stat staged {};
    const bool measured = ::lstat(source.c_str(), &staged) == 0;
    if (renameExclusive(source, target) == RenameOutcome::renamed) {
      if (measured) {
        store_.renamedFlushed(staged, target);
      }
      return;
    }
    const auto root = contents.find("");
    if (root != contents.end() && root->second.kind == EntryKind::file &&
        linkExclusive(source, target) == LinkOutcome::linked) {
      // The staged name goes; a crash before leaves one file under both
      // names, which recovery finds published and complete.
      ::unlink(source.c_str());
      return;
    }
  } catch (const std::system_error& error) {
    throw callFailure("Publish without overwriting", target, error.code().value());
  }
  std::function<void(const CreatedEntry&)> created;
  if (receipt != nullptr) {
    receipt->publication = PublicationStart{target.filename().string()};
    store_.save(*receipt, lock);
    created = [this, receipt, &lock](const CreatedEntry& entry) {
      receipt->publication->created = entry;
      store_.save(*receipt, lock);
    };
  }
  copyExclusiveContents(source, target, contents, lock, created);
  if (!matches(contents, reader_.manifest(target))) {
    throw TransferFailure("The final NAS copy failed verification; local contents are retained.");
  }
  flushCopy(target, contents);
}

void Publisher::copyExclusiveContents(
    const fs::path& source, const fs::path& target, const ContentManifest& contents,
    const LockHeld&, const std::function<void(const CreatedEntry&)>& created) const {
  const auto root = contents.find("");
  if (root == contents.end()) {
    throw TransferFailure("The verified copy has no root entry.");
  }
  // Told before a byte goes in, so that an entry cut short by a crash can be
  // proven this publication's own.
  const auto tellCreated = [&](int descriptor, EntryKind kind, const fs::path& to,
                               std::string_view label) {
    if (!created) {
      return;
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
      throw callFailure(label, to);
    }
    created(CreatedEntry{static_cast<std::int64_t>(info.st_dev),
                         static_cast<std::uint64_t>(info.st_ino), kind});
  };
  const bool targetOnFuse = onFuseFileSystem(target.parent_path());
  const auto copyFile = [&](const fs::path& from, const fs::path& to, bool isRoot) {
    const FileDescriptor input(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!input.valid()) {
      throw callFailure("Open verified NAS source", from);
    }
    FileDescriptor output(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output.valid()) {
      throw callFailure("Create NAS file without overwriting", to);
    }
    if (isRoot) {
      tellCreated(output.get(), EntryKind::file, to, "Create NAS file without overwriting");
    }
    struct stat original {};
    try {
      copyData(input.get(), output.get());
      original = copyMetadataExceptTimes(input.get(), output.get());
    } catch (const std::system_error& error) {
      throw callFailure("Publish verified NAS file", to, error.code().value());
    }
    if (::fsync(output.get()) != 0) {
      throw callFailure("Flush published NAS file", to);
    }
    if (const int error = output.close(); error != 0) {
      throw callFailure("Publish verified NAS file", to, error);
    }
    // Some shares stamp a file with the time it is closed, dropping times set
    // through the descriptor: the source's are set by name once the close has
    // reached the share.
    if (targetOnFuse) {
      awaitClose(AT_FDCWD, to.c_str());
    }
    try {
      setTimesAt(original, AT_FDCWD, to.c_str());
    } catch (const std::system_error& error) {
      throw callFailure("Publish verified NAS file", to, error.code().value());
    }
  };

  switch (root->second.kind) {
    case EntryKind::file:
      copyFile(source, target, true);
      return;
    case EntryKind::directory:
      break;
    case EntryKind::link:
    case EntryKind::unknown:
      throw TransferFailure("Only files and directories can be published.");
  }
  if (::mkdir(target.c_str(), 0700) != 0) {
    throw callFailure("Create NAS directory without overwriting", target);
  }
  if (created) {
    const FileDescriptor folder(
        ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
      throw callFailure("Create NAS directory without overwriting", target);
    }
    tellCreated(folder.get(), EntryKind::directory, target,
                "Create NAS directory without overwriting");
  }
  std::vector<std::string> keys;
  for (const auto& [key, content] : contents) {
    if (!key.empty()) {
      keys.push_back(key);
    }
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  // The files are copied by helpers, several at once: on a share, each one's
  // create, flush, close and times are round trips to the server. A folder or
  // a link waits for the files before it, so that the first failure in the
  // order of the keys is the one thrown, and every folder exists before
  // anything is made in it.
  std::unique_ptr<TaskPool> pool;
  TaskBatch files;
  for (const auto& key : keys) {
    const ItemContent& content = contents.at(key);
    const fs::path to = target / key;
    if (content.kind == EntryKind::file) {
      if (!pool) {
        pool = std::make_unique<TaskPool>(kPublicationHelpers);
      }
      files.post(*pool, [&copyFile, from = source / key, to] { copyFile(from, to, false); });
      continue;
    }
    files.finish();
    switch (content.kind) {
      case EntryKind::directory:
        if (::mkdir(to.c_str(), 0700) != 0) {
          throw callFailure("Create NAS directory without overwriting", to);
        }
        break;
      case EntryKind::link:
        if (::symlink(content.link.c_str(), to.c_str()) != 0) {
          throw callFailure("Publish NAS symbolic link without overwriting", to);
        }
        break;
      case EntryKind::file:  // handed to a helper above
      case EntryKind::unknown:
        throw TransferFailure("The verified copy contains an unsupported entry.");
    }
  }
  files.finish();
  // Folder metadata last, deepest first, so that creating children does not
  // change the times just set.
  for (const auto& key : longestFirst(contents)) {
    if (contents.at(key).kind != EntryKind::directory) {
      continue;
    }
    const fs::path from = entryPath(source, key);
    const fs::path to = entryPath(target, key);
    const FileDescriptor input(
        ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const FileDescriptor output(
        ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!input.valid() || !output.valid()) {
      throw callFailure("Preserve NAS directory metadata", to);
    }
    try {
      copyMetadata(input.get(), output.get());
    } catch (const std::system_error& error) {
      throw callFailure("Preserve NAS directory metadata", to, error.code().value());
    }
  }
}

void Publisher::flushCopy(const fs::path& root, const ContentManifest& contents) const {
  for (const auto& [key, content] : contents) {
    if (content.kind == EntryKind::file) {
      store_.flushFile(entryPath(root, key));
    }
  }
  for (const auto& key : longestFirst(contents)) {
    if (contents.at(key).kind == EntryKind::directory) {
      store_.flushDirectory(entryPath(root, key));
    }
  }
  store_.flushDirectory(root.parent_path());
}

void Publisher::moveExclusive(const fs::path& from, const fs::path& to, const LockHeld&) const {
  try {
    if (renameExclusive(from, to) == RenameOutcome::renamed) {
      return;
    }
    throw callFailure("Move without overwriting", to, EINVAL);
  } catch (const std::system_error& error) {
    throw callFailure("Move without overwriting", to, error.code().value());
  }
}

}  // namespace larkferry
