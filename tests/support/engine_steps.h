// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A step of the engine's units on its own, as a pass reaches it: under the
// engine's transfer lock, taken for the call. The units come from the
// engine that composes them, built with the test's hooks and callbacks.

#include <cstdint>
#include <string>

#include "engine/downloads_transfer_engine.h"

namespace larkferry::test {

// The staged copy of Downloads/`name` to `destination`, walked as a pass
// walks it; the bytes freed locally. Identical re-downloads are removed, as
// the default settings have it.
std::int64_t transferAlone(DownloadsTransferEngine& engine, const std::string& name,
                           const NASDestination& destination);

// The recovery of every active receipt, without a pass's back-off.
TransferSummary recoverAlone(DownloadsTransferEngine& engine);

}  // namespace larkferry::test
