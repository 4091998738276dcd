#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/item.h"
#include "records/nas_destination.h"

namespace larkferry {

// How far a transfer got. "complete" and "abandoned" are terminal; the other
// four are active.
namespace phase {
inline constexpr std::string_view copying = "copying";
inline constexpr std::string_view verified = "verified";
inline constexpr std::string_view committed = "committed";
inline constexpr std::string_view holding = "holding";
inline constexpr std::string_view complete = "complete";
inline constexpr std::string_view abandoned = "abandoned";

bool isKnown(std::string_view value);
bool isTerminal(std::string_view value);
}  // namespace phase

inline constexpr std::string_view kHiddenPrefix = ".nas-download-";

// True for a name that can be an item of Downloads: not empty, not "." or
// "..", no "/", and not one of the engine's hidden entries.
bool validName(std::string_view name);

// The journal entry of one transfer.
struct TransferReceipt {
  std::string id;  // upper-case UUID
  std::string name;
  NASDestination destination;
  std::string targetName;
  IdentitySnapshot identities;
  ContentManifest contents;
  std::string phase;

  bool operator==(const TransferReceipt&) const = default;

  std::string stagingName() const { return ".nas-download-copy-" + id; }
  std::string holdingName() const { return ".nas-download-pending-" + id; }
  bool isActive() const { return !phase::isTerminal(phase); }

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
