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
// Calling sequence of `publish(payload, target, contents)`:
//   1. renameExclusive(payload, target): done when it renames;
//   2. otherwise copyExclusiveContents: the root entry, then every entry in
//      key order, each created exclusively and its metadata copied; folder
//      metadata last, deepest first;
//   3. the target's manifest must match `contents`; flushCopy flushes every
//      file and folder of it.
//
// On disk after a crash (the receipt is "verified" throughout):
//   during 1              the payload is staged or under the target name,
//                         whole either way; recovery tells which;
//   during 2              a partial copy stands under the user-visible target
//                         name while the whole payload stays staged. Recovery
//                         finds the name taken by something that does not
//                         match and abandons the receipt: the partial copy is
//                         left on the share (tests/recovery_test.cc,
//                         "DuringCopyPublication"), and the item moves again
//                         later under a numbered name;
//   during 3              the copy is whole but may be unflushed; recovery
//                         proves it by reading it back before going on.
//
// Errors: a taken name or any failing call is a TransferFailure: "{step}
// failed for {path}: {reason}. The NAS copy and any remaining local files are
// retained." (EEXIST for a taken name), "The final NAS copy failed
// verification; local contents are retained.", "Only files and directories
// can be published.". Entries created before a failure stay where they are.
