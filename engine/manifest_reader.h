#pragma once

// Two content manifests computed side by side, for the verification steps
// that compare two independent reads with the journal's manifest: the staged
// payload and the local item after the copy, the published copy and the held
// item before removal, the published copy and a leftover staged payload.
//
// Each manifest is exactly DownloadsTransferEngine::manifest(url) of its own
// (same reads, same checks, same errors); only the reading and hashing of the
// two overlap, on helper threads that are gone by the time this returns.
// Every open, flush and close still happens on the calling thread, in an
// order fixed by the items alone (not by timing), so a traced run numbers
// the file-system calls the same way every time. Progress is reported for
// `first` only, on the calling thread.
//
// A caller looks at `first` before `second`, as it would have computed them
// one after the other: `second` may be left uncomputed once `first` failed.

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/downloads_transfer_engine.h"

namespace larkferry {

// A manifest, or what computing it threw.
class ManifestOutcome {
 public:
  explicit ManifestOutcome(ContentManifest contents) : contents_(std::move(contents)) {}
  explicit ManifestOutcome(std::exception_ptr failure) : failure_(std::move(failure)) {}

  // The manifest; rethrows the failure instead when there is one.
  const ContentManifest& get() const {
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    return *contents_;
  }

 private:
  std::optional<ContentManifest> contents_;
  std::exception_ptr failure_;
};

// manifest(first) and manifest(second) of `engine`, both without identities.
// Throws only what is no manifest's own failure (memory, threads).
std::pair<ManifestOutcome, ManifestOutcome> manifestsSideBySide(
    const DownloadsTransferEngine& engine, const std::filesystem::path& first,
    const std::filesystem::path& second);

}  // namespace larkferry
