// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Publication without overwriting (Publisher, engine/publication.cc).
//
// Requires: the transfer lock is held (every step that writes takes its
// proof). Reached from a transfer (engine/staged_copy.h) with "verified"
// saved, and from recovery of a "verified" receipt (engine/recovery.h).
// `moveExclusive` also serves the local cleanup (engine/cleanup.h) with
// "holding" saved, and `flushCopy` its last check of the published copy.
//
// The staged payload becomes the published copy by an exclusive rename,
// which refuses a taken name atomically (platform/exclusive_rename.h). A
// share that cannot rename exclusively (EINVAL, ENOSYS, EOPNOTSUPP: sshfs
// for one) gets a copy made entry by entry with exclusive creates, folders
// first, proven against the manifest and flushed; the payload then stays
// staged until the local cleanup removes it. No path ever falls back to a
// plain rename, so an entry another writer put at the target name in the
// meantime survives untouched and the publication fails instead.
//
// Calling sequence of `publish(payload, target, contents, receipt)`, and what
// a crash leaves at the target name (the receipt is "verified" throughout):
//   1. renameExclusive(payload, target): nothing, or the whole payload, under
//      the target name; recovery tells which;
//   2. a single file, where the share makes hard links (platform/
//      exclusive_link.h): link, then the staged name removed: nothing, or the
//      whole file (possibly still staged too);
//   3. otherwise a copy. With a receipt, the journal first says that the
//      copy to that name has begun (nothing there yet, or an empty entry this
//      publication made), then, right after the exclusive create of the root
//      and before anything goes into it, the root's device, inode and kind
//      (from then on: that entry, holding a prefix of the payload). Then
//      every entry in key order, each created exclusively with its metadata;
//      folder metadata last, deepest first. Recovery removes such an entry
//      only when it proves it its own (engine/partial_publication.h): the
//      identity matches and every byte is also in the staged payload at the
//      same place, or, before the identity was saved, it is empty. Anything
//      else at the name is foreign and stays untouched;
//   4. the target's manifest must match `contents`; flushCopy flushes every
//      file and folder of it: a crash here leaves the whole copy, perhaps
//      unflushed; recovery proves it by reading it back before going on.
//
// Errors: a taken name or any failing call is a TransferFailure: "{step}
// failed for {path}: {reason}. The NAS copy and any remaining local files are
// retained." (EEXIST for a taken name), "The final NAS copy failed
// verification; local contents are retained.", "Only files and directories
// can be published.". Entries created before a failure stay where they are.

#include <filesystem>
#include <functional>

#include "engine/manifest_reader.h"
#include "engine/state_store.h"
#include "engine/step_hooks.h"
#include "records/transfer_receipt.h"

namespace larkferry {

class Publisher {
 public:
  // Each must outlive the Publisher.
  Publisher(StateStore& store, const ManifestReader& reader, const StepHooks& hooks)
      : store_(store), reader_(reader), hooks_(hooks) {}

  // The staged `payload` under `target`, never over anything. With
  // `receipt`, a publication by copy saves it with the mark of
  // PublicationStart before it creates the target, and again with the
  // created entry's identity before it writes into it.
  void publish(const std::filesystem::path& payload, const std::filesystem::path& target,
               const ContentManifest& contents, const LockHeld& lock,
               TransferReceipt* receipt = nullptr) const;
  // Step 3 alone: every entry of `contents` from `source` to `target`,
  // created exclusively. `created` is told the target root's identity right
  // after its exclusive create, before anything is written into it.
  void copyExclusiveContents(const std::filesystem::path& source,
                             const std::filesystem::path& target, const ContentManifest& contents,
                             const LockHeld& lock,
                             const std::function<void(const CreatedEntry&)>& created = {}) const;
  // Flushes every file and folder of the copy at `root`, then its folder.
  void flushCopy(const std::filesystem::path& root, const ContentManifest& contents) const;
  // An exclusive rename, or "Move without overwriting failed for ...".
  void moveExclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                     const LockHeld& lock) const;

 private:
  StateStore& store_;
  const ManifestReader& reader_;
  const StepHooks& hooks_;
};

}  // namespace larkferry
