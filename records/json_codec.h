// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "records/arrival_observation.h"
#include "records/item.h"
#include "records/nas_destination.h"
#include "records/transfer_receipt.h"

namespace larkferry {

// A state file that does not have the expected shape: not JSON, a required
// member missing, a value of the wrong type, or a number too wide for its
// field. The message names the member.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ArrivalMap = std::map<std::string, ArrivalObservation>;

// The journal's word for a phase or an entry kind: "copying", "file", …;
// "unknown" for one this release does not know (an entry keeps the word it
// was read with in ItemContent::unknownKind, which the writers use).
std::string_view toText(Phase phase);
std::string_view toText(EntryKind kind);

// Every object's members come out in ascending key order (maps included);
// optional members that are absent are left out.
nlohmann::json toJson(const NASDestination& value);
nlohmann::json toJson(const ItemIdentity& value);
nlohmann::json toJson(const ItemContent& value);
nlohmann::json toJson(const PublicationStart& value);
nlohmann::json toJson(const TransferReceipt& value);
nlohmann::json toJson(const TransferJournal& value);
nlohmann::json toJson(const ArrivalObservation& value);
nlohmann::json toJson(const ArrivalMap& value);
nlohmann::json toJson(const IdentitySnapshot& value);

// Strict readers: unknown members are ignored, everything else must be
// present with the right type and width. Throw DecodeError.
template <class T>
T fromJson(const nlohmann::json& json);

// Appends `value`, which must be valid UTF-8, as a JSON string as both
// writers below put it: quotes and backslashes escaped, control characters
// as \b \f \n \r \t or \u00xx (lower-case hex), everything else as it is.
void appendJsonString(std::string& text, std::string_view value);

// The bytes of a state file: indented, one member per line.
std::string encodePretty(const nlohmann::json& json);
// Compact, sorted: the canonical form that fingerprints are taken of.
std::string encodeCanonical(const nlohmann::json& json);
// Parses JSON text; throws DecodeError with the parser's explanation.
nlohmann::json parseJson(std::string_view text);

template <class T>
T decode(std::string_view text) {
  return fromJson<T>(parseJson(text));
}

template <class T>
std::string encode(const T& value) {
  return encodePretty(toJson(value));
}

// The same bytes as encodePretty(toJson(journal)), written straight from the
// records: the journal holds a manifest of every entry of up to hundreds of
// items and is written whole at every step of a transfer, so building a
// document of it first would cost more than the rest of a small file's move.
template <>
std::string encode<TransferJournal>(const TransferJournal& journal);

// Writes one journal again and again, as encode<TransferJournal> does: a
// receipt equal to the one of its id written last time takes the text
// written then. Each journal an engine writes is the one before with one
// receipt changed, while its finished receipts never change, and one of a
// folder of 10,000 files is 4.5 MB of text.
class JournalWriter {
 public:
  std::string encode(const TransferJournal& journal);

 private:
  struct Written {
    TransferReceipt receipt;
    std::string text;
  };
  std::map<std::string, Written> written_;  // by receipt id, as of the last call
};

}  // namespace larkferry
