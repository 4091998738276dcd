// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A publication by copy that a crash (or a failure) cut short leaves an entry
// at the published name that holds part of the item. The journal says when
// such an entry may be this receipt's own (PublicationStart, written by
// `publish`); this unit decides whether it provably is, and only then
// removes it, so that recovery can publish the staged payload again instead
// of leaving a truncated copy under a name the user sees.
//
// Calling sequence (recovery of a receipt in "verified" whose staged payload
// has been proven equal to the journal's manifest and whose published name
// holds an entry that does not match it):
//   if (removeOwnPartialPublication(store, receipt, published, staged, lock))
//     publish the staged payload to `published` again;
//   else
//     leave the entry alone and abandon the receipt.
//
// The entry is removed only in one of two cases:
//   - the journal holds the identity of the entry the copy created (device,
//     inode, kind) and the entry has it, AND every byte of the entry is also
//     in the staged payload at the same place: each file is a prefix of the
//     payload's file, each folder is a folder there, each link a link with
//     the same text, and no entry exists that the payload lacks. Identity
//     alone proves nothing (inode numbers are reused, and a FUSE share may
//     give a new file at the same path the same number); the prefix proof
//     alone would not say that the entry is ours. Together, removing it can
//     lose nothing.
//   - the journal says the copy to this name had begun but holds no identity
//     yet (the crash fell between the exclusive create and the journal
//     write), and the entry is an empty file or an empty folder, of the kind
//     the item is. Removing an empty entry loses nothing.
// Anything else, above all a non-empty entry whose identity does not match,
// stays untouched. A receipt without the mark (an earlier release's journal)
// never has its entry removed.
//
// On disk after a crash in the middle of the removal: the entries removed so
// far were proven prefixes of the payload; what is left is still the created
// root (or nothing) holding prefixes, which the next recovery removes by the
// same proof.
//
// Reading: every file of the entry is flushed and dropped from this
// machine's page cache before it is read, so the proof is about the bytes
// the server holds, not about pages a killed process left here.
//
// Between the proof and each removal an entry is looked at again (kind, and
// a file's size); one that changed stops the removal. A writer on another
// machine that appends to a file in the instant between that look and the
// unlink is the one race left, and only at a name this engine created.
//
// Errors: a failed removal throws TransferFailure (the failure form with the
// label "Remove interrupted NAS copy", or a sentence saying the entry
// changed); what is left stays for the next pass. Failing reads during the
// proof count as no proof (false), never as an error.

#include <filesystem>

#include "engine/state_store.h"
#include "records/transfer_receipt.h"

namespace larkferry {

// True when the entry at `published` was the receipt's own partial
// publication and has been removed (and its folder flushed); false when it
// is left untouched.
// `store` flushes the NAS folder once the entry is gone.
bool removeOwnPartialPublication(const StateStore& store, const TransferReceipt& receipt,
                                 const std::filesystem::path& published,
                                 const std::filesystem::path& staged, const LockHeld& lock);

}  // namespace larkferry
