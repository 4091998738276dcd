// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One item to the NAS: copied into a hidden staging entry, proven equal to
// the local item, published under a free name, then cleaned up locally
// (StagedCopy::transfer, engine/staged_copy.cc).
//
// Requires: the transfer lock is held (`transfer` takes its proof). Reached
// from a pass (engine/pass.h).
//
// Calling sequence, with the journal phase saved before each step that
// changes either side:
//   1. the NAS folder is validated, the item is proven not in use, and its
//      manifest is read against the pass's snapshot;
//   2. an entry already at the item's name on the share that matches the
//      manifest is taken as the copy, and so, for a numbered re-download
//      ("report (1).pdf", records/numbered_names.h) unless the setting
//      RemoveIdenticalRedownloads is off, is one at the name it is numbered
//      after ("report.pdf"): "copying" then "committed" are saved and step 7
//      follows, which logs "{name} is already on the NAS as {other name};
//      local copy removed." Otherwise the target name is the first free one
//      (`targetName`);
//   3. "copying" is saved, then the staging entry .nas-download-{id} is made
//      in the NAS folder and the item copied into it as "payload". When an
//      interrupted copy of the item, unchanged since, waits in this NAS
//      folder (engine/staging_entries.h: `takeUp`), its abandoned receipt is
//      taken up instead: "copying" is saved over it, and a file's copy goes
//      on after the longest prefix of the staged payload read back from the
//      server equal to the local file ("Continuing the copy of
//      {name} after the {size} already on the NAS."), while a folder's
//      staged part is removed and the folder copied again into the same
//      staging entry. Every other staging entry of the item goes first;
//   4. the local item must still have the pass's snapshot; the payload and
//      the local item are read side by side and both must match the manifest;
//      the payload is flushed and the NAS folder validated again;
//   5. "verified" is saved, then the payload is published under the target
//      name (engine/publication.h) and the NAS folder flushed; an empty
//      staging entry is removed;
//   6. "committed" is saved;
//   7. the staging entry is removed once the published copy is proven, and
//      the local item goes through the holding area (engine/cleanup.h);
//      "complete" is saved and the bytes freed locally are returned.
//
// On disk after a crash:
//   before 3     nothing has changed on either side;
//   during 3-4   "copying": a partial or unproven staging entry on the NAS, the
//                local item untouched; recovery abandons the receipt and
//                leaves the staging entry for the next transfer to continue,
//                or removes it when the item changed or went away
//                (engine/recovery.h);
//   during 5     "verified": the proven payload staged, or already under the
//                target name; recovery publishes it or proves what it finds;
//   from 6       "committed": the copy is published; cleanup owns the local
//                item from here.
// The crash table in tests/recovery_test.cc (kCrashTable) checks each line.
//
// Errors: every failure leaves the item in Downloads and is a TransferFailure
// with the user's sentence ("Copying {name} failed. Local contents are
// retained. {reason}", "Copy verification failed or {name} changed. ...",
// "{name} is in use; waiting."), except a staging folder that cannot be made
// (std::system_error); "in use" is an ItemInUse (engine/item_in_use.h), which
// never counts towards backing off. The receipt stays at the phase last
// saved, for recovery. Nothing on the NAS is ever deleted here but staging
// entries of the item proven the engine's own: when the copy or its
// verification fails, or the user stops it, its own (a failed copy must not
// leave the NAS fuller; a full NAS is the commonest reason a copy fails),
// and such a receipt ends "abandoned"; before the copy, those of the item's
// other abandoned receipts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/activity.h"
#include "engine/cleanup.h"
#include "engine/manifest_reader.h"
#include "engine/publication.h"
#include "engine/scan.h"
#include "engine/staging_entries.h"
#include "engine/state_store.h"
#include "engine/step_hooks.h"
#include "engine/stop_request.h"
#include "engine/validation.h"
#include "platform/rate_limit.h"
#include "records/item_state.h"
#include "records/nas_destination.h"

namespace larkferry {

class StagedCopy {
 public:
  // Each must outlive the StagedCopy. `downloads` holds the items.
  struct Parts {
    StateStore& store;
    const Validation& validation;
    const Scanner& scanner;
    const ManifestReader& reader;
    const Publisher& publisher;
    const LocalCleanup& cleanup;
    const StagingEntries& staging;
    Activity& activity;
    const Log& log;
    const StepHooks& hooks;
    // Told of the copy's bytes; may be empty.
    const std::function<void(const TransferProgress&)>& progress;
    // Asked at each chunk of the copy until it is verified.
    const StopRequest& stop;
    // The bucket that the copy draws from; none without a limit.
    const std::unique_ptr<RateLimit>& rateLimit;
    std::filesystem::path downloads;
  };
  explicit StagedCopy(Parts parts) : parts_(std::move(parts)) {}

  // Steps 1-7 for the item Downloads/`name`, whose walk by the pass is
  // `identities`, to `destination`; the bytes freed locally. With
  // `removesIdenticalRedownloads` (the user's setting), step 2 also takes the
  // entry a numbered re-download is numbered after. The first in-use test
  // is `inUseWhenThePassBegan` when the pass answered it for all its items
  // at once (Scanner::inUseOf), else made now.
  std::int64_t transfer(const std::string& name, const IdentitySnapshot& identities,
                        const NASDestination& destination, bool removesIdenticalRedownloads,
                        std::optional<bool> inUseWhenThePassBegan, const LockHeld& lock) const;

 private:
  // Step 3's copy of Downloads/`name` at `local` into `payload`, which an
  // interrupted copy may have left (see the header's top).
  void copy(const std::string& name, const std::filesystem::path& local,
            const std::filesystem::path& payload, const IdentitySnapshot& identities) const;

  Parts parts_;
};

// `name`, else "name (2).ext", "name (3).ext", …: the first that nothing
// (not even a dangling link) occupies in `directory`, each within the
// folder's name limit (the stem shortened, the extension kept). Reads only.
std::string targetName(const std::string& name, const std::filesystem::path& directory);

}  // namespace larkferry
