// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "records/item.h"

namespace larkferry {

// The fingerprint a transfer pass keeps of an item to tell whether it changed
// since the last pass: the SHA-256, as 64 lower-case hexadecimal characters,
// of the snapshot's canonical JSON text, byte for byte
// encodeCanonical(toJson(snapshot)). The text is written directly rather than
// through a JSON tree: a pass takes the fingerprint of every item of
// Downloads, every time.
//
// Throws std::invalid_argument for a key that is not valid UTF-8 (which the
// snapshot walk never records), as the JSON writer would refuse it too.
std::string identityFingerprint(const IdentitySnapshot& snapshot);

}  // namespace larkferry
