// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads and the NAS folder are what they claim: see engine/validation.h.

#include "engine/validation.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "engine/downloads_transfer_engine.h"
#include "platform/directory.h"
#include "platform/resolved_path.h"
#include "platform/utf8.h"
#include "records/transfer_failure.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

// Shared by the two refusals in validate: a path that changes once its links are resolved, and one
// that overlaps Downloads.
const char* const kSeparationMessage =
    "The NAS destination must be separate from local Downloads and must not pass through a "
    "symbolic link.";

// Every link in the path resolved, as far as the path exists: by the kernel
// in one call where the whole path exists, else component by component.
std::string resolvedPath(const std::string& path) {
  if (const auto resolved = kernelResolvedPath(path)) {
    return standardizedPath(*resolved);
  }
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path : standardizedPath(resolved);
}

}  // namespace

void Validation::checkDownloads() const {
  // Measured as a mount, a missing folder would read as a network mount.
  struct stat info {};
  if (::lstat(downloads_.c_str(), &info) != 0 && errno == ENOENT) {
    throw TransferFailure("There is no Downloads folder at " + visibleText(downloads_.string()) +
                          ". Create it, and finished downloads saved there will be moved.");
  }
  bool local = false;
  try {
    local = mounts_.mountHolding(downloads_).local;
  } catch (const std::exception&) {
    local = false;
  }
  if (!local) {
    throw TransferFailure(
        "Downloads must remain on this computer, rather than on a network mount.");
  }
  // Looked at again: the mount table may have been read meanwhile.
  if (::lstat(downloads_.c_str(), &info) != 0) {
    throw callFailure("Inspect", downloads_);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw TransferFailure(
        "Downloads must be a normal local folder. Restore the old Downloads link with version "
        "2.0.1 before using automatic transfers.");
  }
}

void Validation::validate(const NASDestination& candidate) const {
  const std::string standard = standardizedPath(candidate.path);
  if (resolvedPath(standard) != standard) {
    throw TransferFailure(kSeparationMessage);
  }
  const std::string downloadsPath = standardizedPath(downloads_);
  if (standard == downloadsPath || standard.starts_with(downloadsPath + "/") ||
      downloadsPath.starts_with(standard == "/" ? standard : standard + "/")) {
    throw TransferFailure(kSeparationMessage);
  }
  if (NASDestination::inspect(standard, mounts_) != candidate) {
    throw TransferFailure(
        "The expected NAS share is not mounted at this destination. Local downloads will stay on "
        "this computer.");
  }
}

NASDestination Validation::checkedFolder(const fs::path& folder) const {
  const NASDestination chosen = NASDestination::choose(folder, mounts_);
  // The settings file and the journal hold text only.
  if (!isValidUTF8(chosen.path) || !isValidUTF8(chosen.mountPoint) ||
      !isValidUTF8(chosen.mountSource)) {
    throw TransferFailure("The NAS folder " + visibleText(chosen.path) +
                          " cannot be recorded because its path is not valid UTF-8. Choose "
                          "another folder.");
  }
  validate(chosen);
  chosen.checkAbilities();
  return chosen;
}

void DownloadsTransferEngine::setDestination(const fs::path& folder) {
  const NASDestination chosen = validation_.checkedFolder(folder);
  store_.withLock([&](const LockHeld& lock) { store_.saveDestination(chosen, lock); });
}

}  // namespace larkferry
