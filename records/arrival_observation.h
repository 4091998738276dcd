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
  // SHA-256 of the item's snapshot, lower-case hex; empty while an entry
  // names the item as a download in progress (its companion beside it, or an
  // unfinished entry inside the folder).
  std::string fingerprint;
  Instant since;  // the pass that first saw this fingerprint
  // The item was held as unfinished until `since`: its quiet period counts
  // from then too, not only from its files' times.
  bool released = false;

  bool operator==(const ArrivalObservation&) const = default;
};

}  // namespace larkferry
