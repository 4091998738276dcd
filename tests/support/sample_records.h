// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "records/transfer_receipt.h"

namespace larkferry::test {

// A fixed UUID text that differs for every `n` (0 ≤ n < 10^12), so receipts
// made in a loop sort and compare predictably.
std::string numberedId(long long n);

// A valid receipt of a one-file item with the given id and phase.
TransferReceipt fileReceipt(const std::string& id, Phase phase,
                            const std::string& name = "report.pdf");

// The journal that tests/fixtures/journal-one-receipt.json holds: one receipt
// of a folder with a file (with a resource fork digest), a symbolic link, an
// inode above 2^63, a negative device and a non-ASCII name.
TransferJournal fixtureJournal();

}  // namespace larkferry::test
