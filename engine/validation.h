// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The two places the engine moves data between must be what they claim:
// Downloads a real local folder, the NAS folder on the share it was chosen
// on (DownloadsTransferEngine::checkDownloads, validate, setDestination in
// engine/validation.cc).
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
