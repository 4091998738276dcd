// SPDX-License-Identifier: GPL-3.0-or-later
// The directly written fingerprint is the SHA-256 of exactly the canonical
// JSON text, so that items seen by an earlier release keep their wait.

#include "records/identity_fingerprint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "records/json_codec.h"

namespace larkferry {
namespace {

// Compares identityFingerprint with the long way round, the SHA-256 of the encoded JSON document,
// on snapshots where a direct writer could go astray: key order, escapes, multi-byte text and
// number limits. Each seed gives an identity with different numbers, so entries that were swapped
// or mixed up would change the digest.
ItemIdentity identity(std::int64_t seed) {
  return ItemIdentity{seed,
                      static_cast<std::uint64_t>(seed) * 977,
                      0100644,
                      seed * 3,
                      1'700'000'000 + seed,
                      999'999'999 - seed,
                      0};
}

TEST(IdentityFingerprint, IsTheDigestOfTheCanonicalJsonText) {
  // The first field needs a minus sign and the second exceeds the signed 64-bit range, so a wrong
  // integer type would show.
  ItemIdentity extremes{std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::uint64_t>::max(),
                        std::numeric_limits<std::uint16_t>::max(),
                        std::numeric_limits<std::int64_t>::max(),
                        -1,
                        0,
                        std::numeric_limits<std::uint32_t>::max()};
  // The tree's keys follow byte order: "-" is 2D, "/" is 2F and "0" is 30, so "a-b" precedes "a/x"
  // and "a0" comes last.
  const std::vector<std::pair<std::string, IdentitySnapshot>> cases = {
      {"empty snapshot", {}},
      {"a file", {{"", identity(1)}}},
      {"a tree in key order",
       {{"", identity(1)},
        {"a", identity(2)},
        {"a-b", identity(3)},
        {"a/x", identity(4)},
        {"a0", identity(5)}}},
      {"quotes, backslashes and slashes", {{"say \"hi\"\\/", identity(6)}}},
      {"control characters", {{std::string("\x01\x08\x09\x0a\x0c\x0d\x1f\x7f", 8), identity(7)}}},
      {"UTF-8 beyond ASCII", {{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", identity(8)}}},
      {"extreme numbers", {{"x", extremes}}},
  };
  for (const auto& [name, snapshot] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(identityFingerprint(snapshot), sha256Hex(encodeCanonical(toJson(snapshot))));
  }
}

TEST(IdentityFingerprint, RefusesAKeyThatIsNotUtf8) {
  // The byte FF occurs nowhere in valid UTF-8.
  EXPECT_THROW(identityFingerprint({{"bad\xFF", identity(1)}}), std::invalid_argument);
}

}  // namespace
}  // namespace larkferry
