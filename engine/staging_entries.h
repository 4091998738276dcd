// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The staging entries on the NAS (".nas-download-copy-{id}", each named
// after the receipt that made it): whose they are, which one a transfer
// continues, and which go (StagingEntries, engine/staging_entries.cc).
//
// Requires: the transfer lock is held for every call that changes the NAS.
// Private to the engine: reached from the transfer (engine/staged_copy.h),
// the local cleanup (engine/cleanup.h) and the pass (engine/pass.h).
//
// Ownership. A staging entry is the engine's own while it holds nothing but
// (part of) the copy of the item its receipt describes: at most "payload",
// reached without a link, whose entries are all entries of the receipt's
// snapshot, each of the same kind and, for a file, no larger. Only an entry
// so proven is ever continued or removed; one holding anything else (a file
// beside the payload, a payload larger than the item or of another kind, a
// link) stays as it is, for good.
//
// Calling sequence, for the staging entries of abandoned receipts (a copy
// that a kill, a crash, a lost share or a power cut interrupted: recovery
// abandons its receipt and leaves the entry, engine/recovery.h):
//   - `sweep`, once a pass has walked Downloads and found the NAS folder
//     there: the entry of an abandoned receipt whose item is no longer in
//     Downloads with the receipt's very snapshot (it moved, changed or went)
//     is removed; so is every entry but the newest of an unchanged item;
//   - `takeUp`, by a transfer before its receipt is saved: the entry that the
//     transfer continues, when the newest abandoned receipt of the item in
//     the same NAS folder has the item's very snapshot and its entry is its
//     own; every other entry of the item's abandoned receipts is removed
//     first, so that the item never has more than one;
//   - `discard`, when a copy is rolled back (a failure or the user's stop
//     before "verified"), and `removeOwn` in the local cleanup once the
//     published copy is proven (engine/cleanup.h).
// A removal is removeTree of the entry, then a flush of the folder that
// held it, before anything else changes on either side.
//
// On disk after a crash: a removal cut short leaves part of the entry,
// still the engine's own by the same proof, and a later call removes the
// rest. Nothing here writes the journal; the journal keeps every abandoned
// receipt until its entry is settled here (engine/state_store.h), so that
// no entry outlives the receipt that proves it the engine's own.
//
// Errors: `sweep`, `takeUp` and `discard` never throw for the share's sake:
// an entry that cannot be looked at or removed stays for a later pass.
// `removeOwn` throws the removal's error.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/scan.h"
#include "engine/state_store.h"
#include "engine/validation.h"
#include "records/item.h"
#include "records/transfer_receipt.h"

namespace larkferry {

class StagingEntries {
 public:
  // Each must outlive the StagingEntries. `downloads` holds the items and
  // their holding folders.
  struct Parts {
    StateStore& store;
    const Validation& validation;
    const Scanner& scanner;
    std::filesystem::path downloads;
  };
  explicit StagingEntries(Parts parts) : parts_(std::move(parts)) {}

  // What is at `staging`: nothing, an own staging entry of the item
  // `identities` describes (see Ownership above), or anything else. Reads
  // only; throws when the share does not answer.
  enum class Ownership { absent, own, foreign };
  static Ownership ownership(const std::filesystem::path& staging,
                             const IdentitySnapshot& identities);

  // Removes `staging` when it is an own entry of `identities`, and flushes
  // its folder. True when it is gone (or was never there), false when it
  // holds anything foreign; throws the removal's error.
  bool removeOwn(const std::filesystem::path& staging, const IdentitySnapshot& identities,
                 const LockHeld& lock) const;
  // removeOwn, any error of it taken as "stays": true when it is gone.
  bool discard(const std::filesystem::path& staging, const IdentitySnapshot& identities,
               const LockHeld& lock) const noexcept;

  // The id of the abandoned receipt whose staging entry in `nasFolder` a
  // transfer of Downloads/`name`, found to be `identities`, continues; none
  // to start afresh. Every other entry of the item's abandoned receipts is
  // removed first, once proven its own (all of them, when `identities` is
  // null: the item is taken from what the NAS already holds).
  std::optional<std::string> takeUp(const std::string& name, const IdentitySnapshot* identities,
                                    const std::filesystem::path& nasFolder, const LockHeld&) const;

  // The pass's sweep: `items` are the visible items of Downloads with their
  // snapshots, as the pass walked them.
  void sweep(const std::map<std::string, IdentitySnapshot>& items, const LockHeld&) const;

 private:
  // The receipt's staging entry.
  static std::filesystem::path stagingOf(const TransferReceipt& receipt);
  // `receipt` may be continued by a transfer of its item as `identities`.
  bool continuable(const TransferReceipt& receipt, const IdentitySnapshot& identities) const;
  // The receipt's entry removed when it is the engine's own: true when it is
  // gone or holds something foreign (nothing more to do for it), false when
  // the share did not answer.
  bool settles(const TransferReceipt& receipt, const LockHeld& lock) const noexcept;

  // An abandoned receipt whose entry was found gone, or holding something
  // foreign, is settled in the store (StateStore::settleStagingEntry): never
  // looked for again by this engine, and only then may the journal's cap of
  // finished receipts drop it.
  Parts parts_;
};

}  // namespace larkferry
