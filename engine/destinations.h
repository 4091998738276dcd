// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where a rule sends an item (DownloadsTransferEngine::ruleTarget in
// engine/destinations.cc): the NAS folder the rule's choice names
// (records/download_rules.h), made ready to receive it.
//
// Requires: the transfer lock is held (ruleTarget takes its proof); reached
// only from a pass (engine/pass.h), for an item that is ready to move.
//
// Calling sequence, for a choice of
//   a subfolder  ("Videos", "Installers/2027"): the NAS folder is validated;
//                each folder on the way is opened below its parent without
//                following a link, and one that is missing is made there
//                (mkdirat; the umask gives its permissions) and its parent
//                flushed before anything goes into it; the subfolder is
//                then validated as a NAS folder of the same share;
//   another NAS folder: its recorded share (or, when the rule recorded none,
//                the share measured now) validated as the NAS folder is.
// The NASDestination returned is what the transfer records in its receipt,
// so that recovery finds the item where it went.
//
// On disk after a crash: at most folders made and empty, which the next
// pass uses. Nothing of the item is written here, so nothing is journaled.
//
// Errors: TransferFailure with the sentence: "{path} on the NAS is not a
// folder; {name} stays local." for an entry on the way that is a file or a
// link; the sentences of validation (engine/validation.h) for a NAS folder
// that is unavailable, not on its share, or reached through a link; a
// folder that cannot be made gives "Create NAS directory without
// overwriting failed for {path}: ...". Nothing that exists is ever changed.
