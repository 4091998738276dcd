// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/arrival_observation.h"
#include "records/transfer_receipt.h"

namespace larkferry {

// What the engine is doing with the bytes of the item in hand.
enum class TransferStage { copying, verifying };

struct TransferProgress {
  std::string item;  // the item's name in Downloads
  std::int64_t done = 0;
  std::int64_t total = 0;
  TransferStage stage = TransferStage::copying;

  bool operator==(const TransferProgress&) const = default;
};

// What a pass would do with one visible item of Downloads, as of the query.
struct ItemState {
  enum class Kind {
    unfinished,    // an unfinished download's name (.part, .crdownload, …), or an entry
                   // names it as one: beside it (`reason`: that entry's name) or inside
                   // the folder (`reason`: its path from Downloads, "photos/x.part",
                   // the only form with a "/")
    symbolicLink,  // a top-level symbolic link: always stays local
    inTransfer,    // an active receipt names it; `phase`: how far it got
    changing,      // something in it changed within the quiet period; `at`: when quiet
    waiting,       // quiet, but seen unchanged for less than the wait; `at`: when ready
    ready,         // the next pass moves it
    backingOff,    // it failed lately; `at`: the next try; `reason`: the failure
    refused,       // it cannot move as it is; `reason`: the sentence
    inUse,         // a process has it, or something in it, open; `reason`: why,
                   // when that could not be checked
    keptLocal,     // a rule keeps it local (`rule`), or `reason` says why it must stay:
                   // the rules are refused, or its rule's NAS folder is unavailable
  };

  std::string name;
  std::int64_t size = 0;  // bytes of its files; a folder counts everything below it
  Kind kind = Kind::ready;
  std::optional<Instant> at;
  std::optional<Phase> phase;
  std::string reason;
  // Where it goes when it moves, when a rule sends it elsewhere than the NAS
  // folder: "NAS/Videos" (a subfolder), "/mnt/games" (another NAS folder).
  std::string target{};
  // What the rule that decided matches ("*.iso"); empty when none did.
  std::string rule{};

  bool operator==(const ItemState&) const = default;
};

}  // namespace larkferry
