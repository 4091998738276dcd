// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/record_printers.h"

namespace larkferry {

void PrintTo(const NASDestination& value, std::ostream* out) {
  *out << encodeCanonical(toJson(value));
}
void PrintTo(const ItemIdentity& value, std::ostream* out) {
  *out << encodeCanonical(toJson(value));
}
void PrintTo(const ItemContent& value, std::ostream* out) {
  *out << encodeCanonical(toJson(value));
}
void PrintTo(const TransferReceipt& value, std::ostream* out) {
  *out << encodeCanonical(toJson(value));
}
void PrintTo(const TransferJournal& value, std::ostream* out) {
  *out << encodeCanonical(toJson(value));
}
void PrintTo(const ArrivalObservation& value, std::ostream* out) {
  *out << encodeCanonical(toJson(value));
}
void PrintTo(Phase value, std::ostream* out) {
  *out << toText(value);
}
void PrintTo(EntryKind value, std::ostream* out) {
  *out << toText(value);
}

}  // namespace larkferry
