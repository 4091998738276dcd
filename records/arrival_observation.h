// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <compare>
#include <string>

namespace larkferry {

// A moment, kept as seconds since 2001-01-01 00:00:00 UTC: the unit the state
// files store, so a value read and written back is the same bytes.
struct Instant {
  static constexpr double kUnixSecondsAtReference = 978'307'200.0;

  double sinceReference = 0;

  static Instant now();
  static Instant fromUnixSeconds(double seconds) {
    return Instant{seconds - kUnixSecondsAtReference};
  }
  double unixSeconds() const { return sinceReference + kUnixSecondsAtReference; }

  auto operator<=>(const Instant&) const = default;
};

inline double secondsBetween(Instant earlier, Instant later) {
  return later.sinceReference - earlier.sinceReference;
}

// When an item of Downloads was last seen to change.
struct ArrivalObservation {
  std::string fingerprint;  // SHA-256 of the item's snapshot, lower-case hex
  Instant since;            // the pass that first saw this fingerprint

  bool operator==(const ArrivalObservation&) const = default;
};

}  // namespace larkferry
