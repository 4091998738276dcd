// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/item.h"
#include "records/nas_destination.h"

namespace larkferry {

// How far a transfer got. `complete` and `abandoned` are terminal; the other
// four are active. The journal names a phase in words (records/json_codec.cc);
// one this release does not know reads as `unknown`, its word kept beside it
// (TransferReceipt::unknownPhase), and its receipt is not valid.
enum class Phase { copying, verified, committed, holding, complete, abandoned, unknown };

inline bool isTerminal(Phase phase) {
  return phase == Phase::complete || phase == Phase::abandoned;
}

inline constexpr std::string_view kHiddenPrefix = ".nas-download-";

// True for a name that can be an item of Downloads: not empty, not "." or
// "..", no "/", and not one of the engine's hidden entries.
bool validName(std::string_view name);

// The entry a publication by copy created at the published name, as fstat
// told of it right after the exclusive create, before any byte went in.
struct CreatedEntry {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  EntryKind kind = EntryKind::file;  // a file or a directory
  std::string unknownKind{};         // the journal's word for an unknown `kind`

  bool operator==(const CreatedEntry&) const = default;
};

// That a publication by copy to `targetName` has begun: saved before the
// copy creates the name, then again with `created` once it has. Recovery
// uses it to tell its own copy cut short from someone else's entry.
struct PublicationStart {
  std::string targetName;
  std::optional<CreatedEntry> created = std::nullopt;

  bool operator==(const PublicationStart&) const = default;
};

// The journal entry of one transfer.
struct TransferReceipt {
  std::string id;  // upper-case UUID
  std::string name;
  NASDestination destination;
  std::string targetName;
  IdentitySnapshot identities;
  ContentManifest contents;
  Phase phase = Phase::copying;
  std::string unknownPhase{};  // the journal's word for an unknown `phase`
  // Absent in journals of earlier releases and until a publication by copy.
  std::optional<PublicationStart> publication = std::nullopt;

  bool operator==(const TransferReceipt&) const = default;

  std::string stagingName() const { return ".nas-download-copy-" + id; }
  std::string holdingName() const { return ".nas-download-pending-" + id; }
  bool isActive() const { return !isTerminal(phase); }

  // The rules a receipt read from the journal must keep: a UUID, valid names,
  // a root entry in both maps, relative content keys, a known phase.
  bool isValid() const;
};

struct TransferJournal {
  std::int64_t version = 1;
  std::vector<TransferReceipt> receipts;

  bool operator==(const TransferJournal&) const = default;
};

// A new random UUID, version 4, upper-case text.
std::string makeUUID();
bool isUUID(std::string_view text);

}  // namespace larkferry
