// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Items that keep failing back off, so that one that can never move does not
// cost a copy, a full read of both sides or a log line on every pass.
//
// The rule (retryDelay): after the first consecutive failure of an item the
// next automatic try waits one check interval; each further failure doubles
// the wait, up to one hour. An item whose transfer the user stopped is no
// failure, but the next automatic try waits the longest wait, one hour, so a
// stop is not undone by the next check. A pass "now" tries every item at once
// (and still counts its failures); a change to the item (another snapshot
// fingerprint) forgets its failures and its stop, so a changed item is tried
// at once too.
//
// An item that cannot be tried at all (its walk refuses it: a name that is
// not UTF-8, a special file inside, …) is logged once with the reason, and
// again only when the reason changes.
//
// Calling sequence, for one pass under the transfer lock:
//   RetrySchedule schedule(readRetries(retriesFile(state)), kind, now, interval);
//   schedule.deferred(name, fingerprint)   before trying an item
//   schedule.failed(name, fingerprint, reason) → the log line of the next try
//   schedule.stopped(name, fingerprint)    once the user stopped its transfer
//   schedule.succeeded(name)               once it moved
//   schedule.refused(name, reason)         true when this refusal is news
//   schedule.keepOnly(names)               forgets items no longer there
//   if (schedule.changed()) write(schedule.records(), retriesURL)
//
// On disk: "downloads-retries.json" in the state folder, one object per item
// name (members "failures", "fingerprint", "reason", "retryAt", the last in
// seconds since 2001 like every instant of the state files). The file is
// advice, never proof: a missing or unreadable one reads as no failures, and
// no other state file refers to it, so a release without it ignores it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "records/arrival_observation.h"

namespace larkferry {

struct RetryRecord {
  // The item's snapshot fingerprint when it last failed; empty when unknown
  // (an unfinished transfer's item, a refused item).
  std::string fingerprint;
  std::int64_t failures = 0;  // consecutive failed tries; 0 for a refusal or a stop
  Instant retryAt;            // the first automatic try after the back-off
  std::string reason;         // the sentence of the last failure or refusal

  bool operator==(const RetryRecord&) const = default;
};

// Keyed by retryKey(name).
using RetryMap = std::map<std::string, RetryRecord>;

// The key of an item's record: its name, made valid UTF-8 (the file is JSON
// text) by replacing bytes that are not; two such names may share a record.
std::string retryKey(const std::string& name);

// Seconds from the `failures`-th consecutive failure to the next try:
// `interval` after the first, doubled each time, at most one hour.
double retryDelay(std::int64_t failures, double interval);

// The records in a file's text; anything unreadable is left out.
RetryMap decodeRetries(const std::string& text);
std::string encodeRetries(const RetryMap& records);

// "downloads-retries.json" in `stateDirectory`.
std::filesystem::path retriesFile(const std::filesystem::path& stateDirectory);
// The records of `file`; a missing or unreadable file has none. When the
// file is there but holds no JSON object, `unreadable` (if given) is set.
RetryMap readRetries(const std::filesystem::path& file, bool* unreadable = nullptr);

class RetrySchedule {
 public:
  RetrySchedule(RetryMap records, PassKind kind, Instant now, double interval);

  // True when the item must wait for its next try in this pass. Forgets the
  // item's failures when `fingerprint` (if given) shows it changed.
  bool deferred(const std::string& name, const std::optional<std::string>& fingerprint);
  // Counts a failed try; returns the log line that says when the next comes.
  std::string failed(const std::string& name, const std::optional<std::string>& fingerprint,
                     const std::string& reason);
  // The user stopped the item's transfer: the next automatic try waits one
  // hour, its failures stay as they were.
  void stopped(const std::string& name, const std::optional<std::string>& fingerprint);
  void succeeded(const std::string& name);
  // True when the item was not refused for this very reason before.
  bool refused(const std::string& name, const std::string& reason);
  // Forgets every item not in `names`.
  void keepOnly(const std::vector<std::string>& names);

  bool automatic() const { return kind_ == PassKind::automatic; }
  const RetryMap& records() const { return records_; }
  bool changed() const { return records_ != before_; }

 private:
  RetryMap records_;
  RetryMap before_;
  PassKind kind_;
  Instant now_;
  double interval_;
};

}  // namespace larkferry
