/*
 * Sorts each entry of the downloads folder whose name has no leading dot into one state, through a
 * chain of early returns where the first matching test decides. Tests on the name and journal come
 * first. The walk then fills a snapshot, and its newest time and fingerprint feed the later tests.
 * The retry records are read once per call, while receipts and observations come from the engine
 * as it stands.
 */
#include "engine/item_states.h"

#include <algorithm>
#include <cmath>

#include "engine/retry_schedule.h"
#include "platform/directory.h"
#include "records/identity_fingerprint.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

ItemState stateOf(const DownloadsTransferEngine& engine, const RetryMap& retries,
                  const std::string& name, Instant now, double waitSeconds) {
  ItemState state;
  state.name = name;
  const fs::path url = engine.downloads() / name;
  const auto retry = retries.find(retryKey(name));
  // An empty fingerprint on either side matches any other. Two differing ones end the hold, so a
  // changed item is not held back by its old failure.
  const auto backingOff = [&](const std::string& fingerprint) {
    return retry != retries.end() && retry->second.failures > 0 &&
           (retry->second.fingerprint.empty() || fingerprint.empty() ||
            retry->second.fingerprint == fingerprint) &&
           now < retry->second.retryAt;
  };
  // Dereferences `retry`, so call it only after backingOff() returned true.
  const auto backOff = [&] {
    state.kind = ItemState::Kind::backingOff;
    state.at = retry->second.retryAt;
    state.detail = retry->second.reason;
    return state;
  };
  for (const auto& receipt : engine.journal.receipts) {
    if (receipt.isActive() && receipt.name == name) {
      // Nothing has been walked yet, so there is no fingerprint to compare.
      if (backingOff("")) {
        return backOff();
      }
      state.kind = ItemState::Kind::inTransfer;
      state.detail = receipt.phase;
      return state;
    }
  }
  if (DownloadsTransferEngine::incompleteName(name)) {
    state.kind = ItemState::Kind::unfinished;
    return state;
  }
  IdentitySnapshot snapshot;
  // A throw here becomes this item's state and does not end the whole listing.
  try {
    const ItemIdentity item = engine.identity(url);
    state.size = item.isRegularFile() ? item.size : 0;
    if (item.isSymbolicLink()) {
      state.kind = ItemState::Kind::symbolicLink;
      return state;
    }
    engine.visit(url, "", snapshot, true);
  } catch (const std::exception& error) {
    state.kind = ItemState::Kind::refused;
    state.detail = error.what();
    return state;
  }
  double newest = -INFINITY;
  for (const auto& [key, entry] : snapshot) {
    // The empty key is the item itself, whose size is already counted above.
    if (!key.empty() && entry.isRegularFile()) {
      state.size += entry.size;
    }
    newest = std::max(newest, entry.modified());
  }
  const double quietAt = newest + engine.quietPeriod;
  // Negated so that a NaN counts as still changing.
  if (!(now.unixSeconds() >= quietAt)) {
    state.kind = ItemState::Kind::changing;
    state.at = Instant::fromUnixSeconds(quietAt);
    return state;
  }
  const std::string fingerprint = identityFingerprint(snapshot);
  // An unseen or changed item starts its wait now.
  Instant since = now;
  const auto seen = engine.observations.find(name);
  if (seen != engine.observations.end() && seen->second.fingerprint == fingerprint) {
    since = seen->second.since;
  }
  // With a quiet period of 10 and waitSeconds of 60, an item first seen 40 seconds ago has 20
  // left.
  const double wait = std::max(engine.quietPeriod, waitSeconds);
  if (!(secondsBetween(since, now) >= wait)) {
    state.kind = ItemState::Kind::waiting;
    state.at = Instant{since.sinceReference + wait};
    return state;
  }
  if (backingOff(fingerprint)) {
    return backOff();
  }
  try {
    if (engine.isInUse(url)) {
      state.kind = ItemState::Kind::inUse;
      return state;
    }
  } catch (const std::exception& error) {
    // A failed check counts as in use, so the item is not reported ready.
    state.kind = ItemState::Kind::inUse;
    state.detail = error.what();
    return state;
  }
  state.kind = ItemState::Kind::ready;
  return state;
}

}  // namespace

std::vector<ItemState> itemStates(const DownloadsTransferEngine& engine, Instant now,
                                  double waitSeconds) {
  const RetryMap retries = readRetries(retriesFile(engine.stateDirectory()));
  std::vector<ItemState> states;
  for (const auto& name : listDirectory(engine.downloads())) {
    if (!name.starts_with('.')) {
      states.push_back(stateOf(engine, retries, name, now, waitSeconds));
    }
  }
  return states;
}

}  // namespace larkferry
