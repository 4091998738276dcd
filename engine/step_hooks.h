// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Test-only points inside one transfer. The application and larkferryctl set
// none: openEngine() takes no StepHooks; a test gives them to the
// DownloadsTransferEngine it builds, which hands each unit the ones it
// calls. They are fixed from construction on. Each hook runs on the thread
// of the engine operation, synchronously; what it throws passes through the
// step it interrupts exactly as an error of that step would.
//
// The phases named below are the journal's (records/transfer_receipt.h); the
// order of the steps is the one engine/staged_copy.h and engine/cleanup.h
// give.

#include <filesystem>
#include <functional>

#include "engine/state_store.h"
#include "records/item.h"

namespace larkferry {

struct StepHooks {
  // Replaces the copy into the staging entry. Called with "copying" saved and
  // the empty staging folder made; `payload` does not exist yet.
  std::function<void(const std::filesystem::path& local, const std::filesystem::path& payload)>
      copyOverride{};
  // Called after the copy, with "copying" saved and the staged payload
  // complete but not yet verified.
  std::function<void()> afterCopy{};
  // Replaces the publication of the staged payload under the target name.
  // Called with "verified" saved and the payload proven and flushed, under
  // the lock whose proof it is given.
  std::function<void(const std::filesystem::path& payload, const std::filesystem::path& target,
                     const ContentManifest& contents, const LockHeld& lock)>
      publicationOverride{};
  // Called right after "committed" is saved: the copy is published under its
  // target name and the local item is untouched in Downloads.
  std::function<void()> afterCommit{};
  // Replaces the in-use test of an entry: the local item before the copy,
  // the item before and after it is held. True means in use.
  std::function<bool(const std::filesystem::path&)> inUseOverride{};
  // Called with "holding" saved and the held item proven, just before its
  // last check and removal from the holding folder.
  std::function<void()> beforeRemoval{};
  // Replaces the removal of the held item (the holding folder's payload).
  std::function<void(const std::filesystem::path& held)> removeOverride{};
};

}  // namespace larkferry
