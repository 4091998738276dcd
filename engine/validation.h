// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The two places the engine moves data between must be what they claim:
// Downloads a real local folder, the NAS folder on the share it was chosen
// on (Validation, engine/validation.cc; the choice of a folder is
// DownloadsTransferEngine::setDestination's, in the same file).
//
// Calling sequence: `checkDownloads()` at the start of every pass and status
// read; `validate(destination)` before a pass moves anything, before each
// transfer and again before each step that writes to the share;
// `setDestination(folder)` when the user chooses a folder; `checkedFolder`
// for a folder that a rule moves items to, which setDestination's checks
// accept or refuse alike.
//
// `checkDownloads` and `validate` read only and need no lock.
// `setDestination` measures and validates the folder without the lock, tries
// it for what verified copies need (NASDestination::checkAbilities: one small
// hidden file written and removed), then takes the lock to write the settings
// file (the protected write of
// engine/state_store.h): after a crash the file holds the old folder or the
// new one, whole.
//
// Errors are TransferFailure with the sentence the user sees:
//   "Downloads must remain on this computer, rather than on a network mount."
//   "Downloads must be a normal local folder. ..."
//   "The NAS destination must be separate from local Downloads and must not
//    pass through a symbolic link."  (checked first, by text)
//   "The expected NAS share is not mounted at this destination. ..."
//   and those of NASDestination::choose and checkAbilities
//   (records/nas_destination.h) for a folder that is not there, not on a
//   share, cannot be measured or cannot hold verified copies.
// Nothing changes on disk when one is thrown.

#include <filesystem>

#include "platform/mount_table.h"
#include "records/nas_destination.h"

namespace larkferry {

class Validation {
 public:
  // `mounts` must outlive the Validation.
  Validation(std::filesystem::path downloads, const MountTable& mounts)
      : downloads_(std::move(downloads)), mounts_(mounts) {}

  void checkDownloads() const;
  void validate(const NASDestination& destination) const;
  // `folder` measured and validated as a NAS folder, stored nowhere; what
  // setDestination stores.
  NASDestination checkedFolder(const std::filesystem::path& folder) const;

 private:
  std::filesystem::path downloads_;
  const MountTable& mounts_;
};

}  // namespace larkferry
