// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Publication without overwriting (DownloadsTransferEngine::publish,
// copyExclusiveContents, flushCopy, moveExclusive in engine/publication.cc).
//
// Requires: the transfer lock is held. Private to the engine: reached from a
// transfer (engine/staged_copy.h) with "verified" saved, and from recovery of
// a "verified" receipt (engine/recovery.h). `moveExclusive` also serves the
// local cleanup (engine/cleanup.h) with "holding" saved.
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
