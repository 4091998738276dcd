// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Content manifests: every entry of an item with its kind, size, SHA-256 and
// link text, read so that the result describes the very objects a transfer
// pass saw (ManifestReader: one manifest, or two side by side).
// Whether two manifests prove a copy is engine/manifest_compare.h's question.
//
// Calling sequence: `manifest(path, identities)` for an item of Downloads
// against the pass's snapshot; `manifest(path)` for a copy on the share;
// `sideBySide(first, second)` for the verification steps
// that compare two independent reads with the journal's manifest: the staged
// payload and the local item after the copy, the published copy and the held
// item before removal, the published copy and a leftover staged payload.
// Each reads only: no lock is needed, and a crash leaves the disk as it was.
//
// How a manifest is read. The calling thread walks the entries in key order
// and does every step that changes anything; helper threads read the files.
// Each file is opened, checked to be the snapshot's object, (a NAS file
// flushed and its cached pages dropped,) read, checked again by name (a
// large local file by the caller, after the reports of its progress) and
// closed by one helper: a NAS file on its own, since on a share each of
// those steps is a round trip to the server and the helpers make them for
// several files at once; a large local file on its own too; small local
// files in batches of consecutive files, one helper reading a batch one file
// after another, so that a hand-off and a wake-up are paid once a batch.
// Up to kMostNASReads NAS files and kMostLocalReads local ones (within
// kReadBudget bytes of buffers) are in flight, a large one read a chunk ahead
// of its hashing by a thread of its own. The caller takes the finished reads in key order, so every
// check is judged in the order of a one-file-at-a-time reading and the first
// failure in that order is the one reported. Two manifests side by side take
// turns, one entry each, so that the helpers read both at once. Which calls
// are made on each file, and in what order, depends on the items only, never
// on how fast a read went or what the cache held (once a read has failed,
// files after it may have been opened meanwhile); which thread makes a
// file's calls, and how they interleave with other files', depends on
// timing.
//
// A file inside the NAS folder may still sit in this computer's page cache,
// written there by our own copy: it is flushed, its pages dropped, and it is
// read with O_DIRECT where the file system allows, so the digest proves the
// server's bytes. Local files are read through the cache. Progress is
// reported (TransferStage::verifying) for `first` only, on the calling thread.
//
// Errors are TransferFailure: "{name} changed while being checked; leaving it
// local.", "{name} changed during verification; leaving it local.", "Read
// file failed for {path}: ...", and the walk's refusals (engine/scan.h).
// For two side by side, a caller looks at `first` before `second`, as it
// would have computed them one after the other: `second` may be left
// uncomputed once `first` failed.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/scan.h"
#include "engine/state_store.h"
#include "engine/stop_request.h"
#include "platform/mount_table.h"
#include "platform/rate_limit.h"
#include "records/item.h"
#include "records/item_state.h"

namespace larkferry {

// What a ManifestReader reads with; each must outlive it.
struct ReadContext {
  // The NAS folder in force (read at each call, so a new choice counts at
  // once), the names of staged and held items, and the flushes of NAS files.
  const StateStore& store;
  const Scanner& scanner;
  // With the mounts, these tell a local file from a NAS file.
  std::filesystem::path downloads;
  const MountTable& mounts;
  // Told of the first manifest's bytes; may be empty.
  const std::function<void(const TransferProgress&)>& progress;
  // Asked at each report of progress (engine/stop_request.h).
  const StopRequest& stop;
  // The bucket that reads of NAS files draw from; none without a limit.
  const std::unique_ptr<RateLimit>& rateLimit;
};

// A manifest, or what computing it threw.
class ManifestOutcome {
 public:
  // `entries`: the snapshot the manifest took itself, none when given one.
  ManifestOutcome(ContentManifest contents, std::optional<IdentitySnapshot> entries)
      : contents_(std::move(contents)), entries_(std::move(entries)) {}
  explicit ManifestOutcome(std::exception_ptr failure) : failure_(std::move(failure)) {}

  // The manifest; rethrows the failure instead when there is one.
  const ContentManifest& get() const {
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    return *contents_;
  }

  // The snapshot a manifest that took its own was read against, and found
  // again by the walk at its end (get() first: none after a failure).
  const std::optional<IdentitySnapshot>& entries() const { return entries_; }

 private:
  std::optional<ContentManifest> contents_;
  std::optional<IdentitySnapshot> entries_;
  std::exception_ptr failure_;
};

class ManifestReader {
 public:
  explicit ManifestReader(ReadContext context) : context_(std::move(context)) {}

  // The manifest of the copy at `path`, taking its own snapshot.
  ContentManifest manifest(const std::filesystem::path& path) const;
  // The manifest of the item at `path`, read against `identities`.
  ContentManifest manifest(const std::filesystem::path& path,
                           const IdentitySnapshot& identities) const;
  // manifest(first) and manifest(second); `second` against
  // `secondIdentities` when given (which must outlive the call), as
  // manifest(path, identities) reads it.
  // Throws only what is no manifest's own failure (memory, threads).
  // The length of the longest prefix of the NAS file `copy` equal to the
  // same prefix of the local file `original`, whose snapshot entry is
  // `expected` (a file that is no longer that object fails as a manifest's
  // read does). The copy is read as a verifying read reads a NAS file:
  // flushed, its pages dropped, with O_DIRECT where the share allows, so
  // the bytes compared are the server's. 0 when `copy` is no regular file.
  // `compared(bytes)` hears the proven length after each chunk and may
  // throw, to stop the reading. Reads only. Errors are a manifest's
  // ("Read file failed for {path}: ...").
  std::int64_t equalPrefix(const std::filesystem::path& copy, const std::filesystem::path& original,
                           const ItemIdentity& expected,
                           const std::function<void(std::int64_t)>& compared) const;
  std::pair<ManifestOutcome, ManifestOutcome> sideBySide(
      const std::filesystem::path& first, const std::filesystem::path& second,
      const IdentitySnapshot* secondIdentities = nullptr) const;

 private:
  ReadContext context_;
};

}  // namespace larkferry
