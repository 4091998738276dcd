// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "records/transfer_failure.h"

namespace larkferry {

// The failure of an item that some process has open. The item waits for the
// next pass like after any failure, but this is no fault of the item's: it
// never counts towards backing off (see retry_schedule.h).
class ItemInUse : public TransferFailure {
 public:
  using TransferFailure::TransferFailure;
};

}  // namespace larkferry
