// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <ostream>

#include "records/json_codec.h"
#include "records/transfer_summary.h"

namespace larkferry {

// GoogleTest finds these by argument-dependent lookup and prints a record as
// its JSON text instead of a row of bytes when an expectation fails.
void PrintTo(const NASDestination& value, std::ostream* out);
void PrintTo(const ItemIdentity& value, std::ostream* out);
void PrintTo(const ItemContent& value, std::ostream* out);
void PrintTo(const TransferReceipt& value, std::ostream* out);
void PrintTo(const TransferJournal& value, std::ostream* out);
void PrintTo(const ArrivalObservation& value, std::ostream* out);
// A phase or an entry kind as the journal's word.
void PrintTo(Phase value, std::ostream* out);
void PrintTo(EntryKind value, std::ostream* out);

}  // namespace larkferry
