// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/downloads_transfer_engine.h"
#include "support/declared_share.h"

namespace larkferry::test {

// The journal as the engine reads it from the state folder `directory`: the
// journal file, then the records of its log.
TransferJournal journalOnDisk(const std::filesystem::path& directory);

// Moves every first sighting in the arrivals file of the state folder
// `directory` `seconds` into the past, as though the passes that saw the
// items had run that much earlier. An engine already open reads it after
// reload().
void ageArrivals(const std::filesystem::path& directory, double seconds);

// The points at which a transfer of one item can stop, each named after the
// last step it completed, with what it leaves on disk and in the journal.
enum class CrashPoint {
  beforeFirstReceipt,      // nothing at all: no receipt, nothing on the NAS
  whileCopying,            // "copying"; staged payload whose last file is cut short
  afterVerified,           // "verified"; complete payload staged, nothing published
  afterRenamePublication,  // "verified"; payload renamed into place, empty staging entry
  afterCopyPublication,    // "verified"; payload copied into place and still staged
  duringCopyPublication,   // "verified"; payload staged, published copy's last file cut short
                           // (a journal without the publication mark, as earlier releases wrote)
  copyPublicationBegun,    // "verified", marked: the copy to the target begun, nothing created
  copyPublicationCreated,  // "verified", marked: an empty file or folder created at the target,
                           // its identity not yet journaled
  copyPublicationPartial,  // "verified", marked with the created root's identity; published
                           // copy's last file cut short
  afterCommitted,          // "committed"; published by rename, staging entry tidied away
  afterHoldingBeforeMove,  // "holding"; empty holding folder, item still in Downloads
  afterHoldingMove,        // "holding"; item moved into the holding folder
  afterRemoval,            // "holding"; held item removed, empty holding folder left
};

// Builds the journal and the files of interrupted transfers of items of a
// DeclaredShare's Downloads, as the engine itself would have left them: the
// receipt carries the item's real snapshot and manifest taken by an engine,
// payloads are made by the engine's copy layer, and every file and folder
// the engine creates gets the permissions it gives them.
//
// Calling sequence: put the item in Downloads (quiet, if a later pass is to
// move it), then call crashAt, or receiptFor followed by the single steps.
// Recover with a fresh engine of the share. The fixture's own engine is used
// only to measure items and to save receipts under the transfer lock, so it
// never writes over what another engine wrote meanwhile.
class JournalFixture {
 public:
  // Receipts for the share's NAS folder. `share` must outlive the fixture.
  explicit JournalFixture(const DeclaredShare& share);
  // Receipts for `destination`, another folder that the share holds.
  JournalFixture(const DeclaredShare& share, NASDestination destination);

  // The receipt a transfer of Downloads/name saves first: a fresh id, phase
  // "copying", the first free name in the NAS folder as target, and the
  // item's snapshot and manifest as they are now. Writes nothing.
  TransferReceipt receiptFor(const std::string& name) const;

  // Lays the disk out as a transfer of Downloads/name that stopped at `point`
  // leaves it and saves its receipt in the journal (except before the first
  // receipt). Returns the receipt as saved.
  TransferReceipt crashAt(CrashPoint point, const std::string& name) const;

  // The single steps crashAt is made of.
  void record(const TransferReceipt& receipt) const;           // saved to the journal
  void stage(const TransferReceipt& receipt) const;            // staging entry and payload
  void publishByRename(const TransferReceipt& receipt) const;  // payload renamed to target
  void publishByCopy(const TransferReceipt& receipt) const;    // payload copied to target
  // The journal's mark of a publication by copy to the receipt's target,
  // with the identity of what is at the target now when `created`.
  void markPublication(TransferReceipt& receipt, bool created) const;
  void hold(const TransferReceipt& receipt) const;  // item moved to held item

  // The paths of a receipt's item on either side.
  std::filesystem::path local(const TransferReceipt& receipt) const;
  std::filesystem::path published(const TransferReceipt& receipt) const;
  std::filesystem::path staging(const TransferReceipt& receipt) const;
  std::filesystem::path staged(const TransferReceipt& receipt) const;
  std::filesystem::path holding(const TransferReceipt& receipt) const;
  std::filesystem::path held(const TransferReceipt& receipt) const;

 private:
  const DeclaredShare& share_;
  NASDestination destination_;
  std::unique_ptr<DownloadsTransferEngine> engine_;
};

// Cuts the last regular file of the tree at `path` (the file itself, for a
// file) to half its size, as an interrupted copy leaves it. Throws
// std::runtime_error when the tree holds no regular file.
void cutShort(const std::filesystem::path& path);

}  // namespace larkferry::test
