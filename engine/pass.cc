// SPDX-License-Identifier: GPL-3.0-or-later
// One transfer pass over Downloads, the readiness rule and the status read:
// see engine/pass.h.

#include "engine/pass.h"

#include <algorithm>
#include <cmath>

#include "engine/downloads_transfer_engine.h"
#include "engine/item_in_use.h"
#include "engine/retry_schedule.h"
#include "engine/scan.h"
#include "engine/share_names.h"
#include "engine/stop_request.h"
#include "platform/directory.h"
#include "platform/utf8.h"
#include "records/identity_fingerprint.h"
#include "records/numbered_names.h"
#include "records/user_settings.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

// Names keep the order listDirectory gives them. `run` does a binary search in this list, so that
// order has to be ascending by std::string comparison.
std::vector<std::string> visibleNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& name : listDirectory(folder)) {
    if (!name.starts_with('.')) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// At least `minimum` seconds from `earlier` to `later`; a difference that is
// not a number never is.
bool atLeast(double earlier, double later, double minimum) {
  // A time ahead of the clock gives a negative difference: from 100 to 90 is -10, which does not
  // reach a minimum of 30. An entry dated in the future therefore keeps its item changing.
  const double elapsed = later - earlier;
  return !std::isnan(elapsed) && elapsed >= minimum;
}

}  // namespace

Readiness readiness(std::string_view name, const IdentitySnapshot& snapshot, Instant since,
                    Instant now, const ReadinessRule& rule, bool released) {
  if (incompleteName(name)) {
    return Readiness{Readiness::Verdict::unfinished, now};
  }
  double newest = -INFINITY;
  bool quiet = true;
  for (const auto& [key, entry] : snapshot) {
    quiet = quiet && atLeast(entry.modified(), now.unixSeconds(), rule.quietPeriod);
    newest = std::max(newest, entry.modified());
  }
  if (released) {
    quiet = quiet && atLeast(since.sinceReference, now.sinceReference, rule.quietPeriod);
    newest = std::max(newest, since.unixSeconds());
  }
  if (!quiet) {
    return Readiness{Readiness::Verdict::changing,
                     Instant::fromUnixSeconds(newest + rule.quietPeriod)};
  }
  if (rule.kind == PassKind::automatic &&
      !atLeast(since.sinceReference, now.sinceReference, rule.wait)) {
    return Readiness{Readiness::Verdict::waiting, Instant{since.sinceReference + rule.wait}};
  }
  return Readiness{Readiness::Verdict::ready, now};
}

TransferSummary DownloadsTransferEngine::run(PassKind kind, double waitSeconds) {
  return store_.withLock([&](const LockHeld& lock) {
    validation_.checkDownloads();
    TransferSummary summary;
    RetrySchedule schedule(store_.readRetries(), kind, this->now(), kRetryInterval);
    store_.forgetFlushes();
    const struct PassScope {
      const StateStore& store;
      ~PassScope() { store.forgetFlushes(); }
    } passScope{store_};
    const auto saveRetries = [&] {
      if (schedule.changed()) {
        store_.saveRetries(schedule.records(), lock);
      }
    };
    recovery_.recoverPending(summary, &schedule, lock);
    const std::optional<NASDestination> destination = store_.destination();
    if (!destination) {
      throw TransferFailure(noDestinationMessage());
    }
    const std::vector<std::string> candidates = visibleNames(downloads());
    const Instant now = this->now();
    const DownloadRules rules = readRules(rulesFile(home_));
    const bool removesIdenticalRedownloads =
        readUserSettings(userSettingsFile(home_)).settings.removesIdenticalRedownloads;
    // An item that an entry names as in progress (beside it, or inside the
    // folder) is not looked at: it is recorded as held, and once that entry
    // is gone its quiet period and its wait count from the first pass that
    // sees it so.
    std::vector<std::string> heldFolders;
    const auto unfinished = [&](const std::string& name) {
      return rules.unfinishedEndings().marks(name) ||
             rules.unfinishedEndings().companion(name, candidates).has_value() ||
             std::find(heldFolders.begin(), heldFolders.end(), name) != heldFolders.end();
    };

    // An item's wait starts again whenever its snapshot changes.
    const ArrivalMap observedBefore = store_.arrivals();
    ArrivalMap observations = observedBefore;
    const auto hold = [&](const std::string& name) {
      const auto seen = observations.find(name);
      if (seen == observations.end() || !seen->second.fingerprint.empty()) {
        observations[name] = ArrivalObservation{"", now};
      }
    };
    std::map<std::string, IdentitySnapshot> snapshots;
    for (const auto& name : candidates) {
      if (rules.unfinishedEndings().marks(name)) {
        observations.erase(name);
        continue;
      }
      if (rules.unfinishedEndings().companion(name, candidates)) {
        hold(name);
        continue;
      }
      IdentitySnapshot snapshot;
      try {
        scanner_.visit(downloads() / name, "", snapshot, UnfinishedNames::refused,
                       &rules.unfinishedEndings());
      } catch (const UnfinishedEntry&) {
        // A folder holding a download in progress is one itself.
        hold(name);
        heldFolders.push_back(name);
        continue;
      } catch (const std::exception& error) {
        // Said once: the item waits for a change, not for a pass. A top-level
        // link has its own line below.
        bool link = false;
        try {
          link = scanner_.identity(downloads() / name).isSymbolicLink();
        } catch (const std::exception&) {
        }
        if (!link && schedule.refused(name, error.what())) {
          log_(error.what());
        }
        continue;
      }
      const std::string print = identityFingerprint(snapshot);
      const auto seen = observations.find(name);
      if (seen == observations.end() || seen->second.fingerprint != print) {
        const bool released = seen != observations.end() && seen->second.fingerprint.empty();
        observations[name] = ArrivalObservation{print, now, released};
      }
      snapshots.emplace(name, std::move(snapshot));
    }
    std::erase_if(observations, [&](const auto& entry) {
      return !std::binary_search(candidates.begin(), candidates.end(), entry.first);
    });
    // An idle pass leaves the disk alone: the file already holds these bytes.
    const auto writeObservations = [&](const ArrivalMap& onDisk) {
      if (observations != onDisk || !existsNotFollowingLinks(store_.arrivalsPath())) {
        store_.saveArrivals(observations, lock);
      }
    };
    writeObservations(observedBefore);

    try {
      validation_.validate(*destination);
    } catch (const std::exception&) {
      log_("NAS unavailable. Local downloads are retained and will be retried.");
      summary.waiting += static_cast<std::int64_t>(candidates.size());
      saveRetries();
      return summary;
    }
    if (!existsNotFollowingLinks(store_.configurationPath())) {
      store_.saveDestination(*destination, lock);
    }
    // What interrupted copies left staged for items that have since moved,
    // changed or gone.
    staging_.sweep(snapshots, lock);

    std::vector<std::string> pendingNames;
    for (const auto& receipt : store_.journal().receipts) {
      if (receipt.isActive()) {
        pendingNames.push_back(receipt.name);
      }
    }
    const ArrivalMap observedAfterScan = observations;
    const ReadinessRule rule{kQuietPeriod, std::max(kQuietPeriod, waitSeconds), kind};
    ShareNames shareNames(*destination, true);
    // A numbered re-download after the item it is numbered after ("report
    // (1).pdf" sorts before "report.pdf"), so that the same pass can find
    // the original already on the NAS.
    std::vector<std::string> order = candidates;
    std::stable_partition(order.begin(), order.end(), [&](const std::string& name) {
      const std::vector<std::string> originals = unnumberedNames(name);
      return std::none_of(originals.begin(), originals.end(), [&](const std::string& original) {
        return std::binary_search(candidates.begin(), candidates.end(), original);
      });
    });
    // The first in-use test of every item that may be moved, by one scan of
    // the process table: its cost grows with the processes once a pass, not
    // once an item. The tests that guard the removal stay at their steps.
    std::vector<std::pair<std::string, const IdentitySnapshot*>> mayMove;
    for (const auto& [name, snapshot] : snapshots) {
      const auto observation = observations.find(name);
      if (observation != observations.end() &&
          std::find(pendingNames.begin(), pendingNames.end(), name) == pendingNames.end() &&
          readiness(name, snapshot, observation->second.since, now, rule).verdict ==
              Readiness::Verdict::ready) {
        mayMove.emplace_back(name, &snapshot);
      }
    }
    const std::map<std::string, bool> inUse = scanner_.inUseOf(downloads(), mayMove);
    for (const auto& name : order) {
      if (std::find(pendingNames.begin(), pendingNames.end(), name) != pendingNames.end() ||
          unfinished(name) || stop_.asked()) {
        ++summary.waiting;
        continue;
      }
      ItemIdentity item;
      try {
        item = scanner_.identity(downloads() / name);
      } catch (const std::exception& error) {
        ++summary.failed;
        log_(std::string("Waiting: ") + error.what());
        continue;
      }
      if (item.isSymbolicLink()) {
        ++summary.waiting;
        log_("Leaving symbolic link " + visibleText(name) + " local.");
        continue;
      }
      const RuleChoice choice =
          rules.choose(name, item.isDirectory() ? ItemKind::folder : ItemKind::file);
      if (choice.destination == RuleChoice::Destination::keepLocal) {
        ++summary.waiting;
        // A refused rules file is told once per item, as every refusal is.
        if (!choice.reason.empty() && schedule.refused(name, choice.reason)) {
          log_(choice.reason);
        }
        continue;
      }
      const auto snapshot = snapshots.find(name);
      const auto observation = observations.find(name);
      if (snapshot == snapshots.end() || observation == observations.end()) {
        ++summary.waiting;
        continue;
      }
      if (readiness(name, snapshot->second, observation->second.since, now, rule,
                    observation->second.released)
              .verdict != Readiness::Verdict::ready) {
        ++summary.waiting;
        continue;
      }
      const std::string print = observation->second.fingerprint;
      if (schedule.deferred(name, print)) {
        ++summary.waiting;
        continue;
      }
      // Another NAS folder that is not there keeps the item local: it is
      // not the item's fault, so it neither fails nor backs off.
      NASDestination target = *destination;
      if (choice.destination == RuleChoice::Destination::otherFolder) {
        try {
          target = ruleTarget(name, choice, *destination, lock);
        } catch (const std::exception& error) {
          ++summary.waiting;
          // Named, since "the NAS folder" in the sentence is this one.
          const std::string reason =
              displayableUTF8(name) + " stays local: its rule's NAS folder " +
              displayableUTF8(choice.folder.path) + " cannot be used. " + error.what();
          if (schedule.refused(name, reason)) {
            log_(reason);
          }
          continue;
        }
      }
      // A name the share refuses: told once, nothing copied. (A subfolder is
      // on the share of the NAS folder.)
      const std::optional<std::string> refusal =
          target == *destination ? shareNames.refusal(name, snapshot->second)
                                 : ShareNames(target, true).refusal(name, snapshot->second);
      if (refusal) {
        ++summary.waiting;
        if (schedule.refused(name, *refusal)) {
          log_(*refusal);
        }
        continue;
      }
      try {
        if (choice.destination == RuleChoice::Destination::subfolder) {
          target = ruleTarget(name, choice, *destination, lock);
        }
        const auto tested = inUse.find(name);
        summary.freedBytes += copy_.transfer(
            name, snapshot->second, target, removesIdenticalRedownloads,
            tested == inUse.end() ? std::nullopt : std::optional<bool>(tested->second), lock);
        ++summary.moved;
        observations.erase(name);
        schedule.succeeded(name);
      } catch (const TransferStopped& stopped) {
        // The user's stop: no fault of the item's, and the remaining items
        // wait. The next check must not start the item again at once.
        ++summary.waiting;
        log_(stopped.what());
        schedule.stopped(name, print);
      } catch (const std::exception& error) {
        ++summary.failed;
        log_(std::string("Waiting: ") + error.what());
        if (dynamic_cast<const ItemInUse*>(&error) == nullptr) {
          const std::string next = schedule.failed(name, print, error.what());
          if (schedule.automatic()) {
            log_(next);
          }
        }
      }
    }
    writeObservations(observedAfterScan);
    std::vector<std::string> known = candidates;
    for (const auto& receipt : store_.journal().receipts) {
      if (receipt.isActive()) {
        known.push_back(receipt.name);
      }
    }
    schedule.keepOnly(known);
    saveRetries();
    return summary;
  });
}

TransferStatus DownloadsTransferEngine::status() {
  store_.reload();
  validation_.checkDownloads();
  TransferStatus status;
  status.downloads = downloads();
  status.localItems = static_cast<std::int64_t>(visibleNames(downloads()).size());
  const auto& receipts = store_.journal().receipts;
  status.pending = std::count_if(receipts.begin(), receipts.end(),
                                 [](const TransferReceipt& r) { return r.isActive(); });
  const std::optional<NASDestination>& destination = store_.destination();
  status.destination = destination;
  if (!destination) {
    status.message =
        store_.destinationUnreadable() ? noDestinationMessage() : "Choose a NAS folder";
    return status;
  }
  try {
    validation_.validate(*destination);
    status.connected = true;
    status.message = "NAS connected";
  } catch (const std::exception& error) {
    status.message = error.what();
  }
  return status;
}

ItemState DownloadsTransferEngine::itemState(const std::string& name, Instant now, PassKind kind,
                                             double waitSeconds, const RetryMap& retries,
                                             const DownloadRules& rules,
                                             std::span<const std::string> names) const {
  ItemState state;
  state.name = name;
  // A pass "now" tries every item at once: only an automatic one backs off.
  const auto retry = retries.find(retryKey(name));
  const auto backingOff = [&](const std::string& fingerprint) {
    return kind == PassKind::automatic && retry != retries.end() &&
           (retry->second.fingerprint.empty() || fingerprint.empty() ||
            retry->second.fingerprint == fingerprint) &&
           now < retry->second.retryAt;
  };
  const auto backOff = [&] {
    state.kind = ItemState::Kind::backingOff;
    state.at = retry->second.retryAt;
    state.reason = retry->second.reason;
    return state;
  };
  for (const auto& receipt : store_.journal().receipts) {
    if (receipt.isActive() && receipt.name == name) {
      if (backingOff("")) {
        return backOff();
      }
      state.kind = ItemState::Kind::inTransfer;
      state.phase = receipt.phase;
      return state;
    }
  }
  if (rules.unfinishedEndings().marks(name)) {
    state.kind = ItemState::Kind::unfinished;
    return state;
  }
  if (const auto companion = rules.unfinishedEndings().companion(name, names)) {
    state.kind = ItemState::Kind::unfinished;
    state.reason = *companion;
    return state;
  }
  const fs::path path = downloads() / name;
  IdentitySnapshot snapshot;
  try {
    const ItemIdentity item = scanner_.identity(path);
    if (item.isSymbolicLink()) {
      state.kind = ItemState::Kind::symbolicLink;
      return state;
    }
    const RuleChoice choice =
        rules.choose(name, item.isDirectory() ? ItemKind::folder : ItemKind::file);
    if (choice.rule) {
      const DownloadRule& decided = rules.document().rules[*choice.rule];
      state.rule = decided.describeMatch();
      if (choice.destination != RuleChoice::Destination::keepLocal) {
        state.target = decided.describeAction();
      }
    }
    if (choice.destination == RuleChoice::Destination::keepLocal) {
      state.kind = ItemState::Kind::keptLocal;
      state.reason = choice.reason;
      return state;
    }
    if (choice.destination == RuleChoice::Destination::otherFolder) {
      try {
        validation_.validate(choice.folder.mountPoint.empty()
                                 ? NASDestination::inspect(choice.folder.path, mounts_)
                                 : choice.folder);
      } catch (const std::exception& error) {
        state.kind = ItemState::Kind::keptLocal;
        state.reason = error.what();
        return state;
      }
    }
    scanner_.visit(path, "", snapshot, UnfinishedNames::refused, &rules.unfinishedEndings());
  } catch (const UnfinishedEntry& inside) {
    state.kind = ItemState::Kind::unfinished;
    state.reason = name + "/" + inside.entry();
    return state;
  } catch (const std::exception& error) {
    state.kind = ItemState::Kind::refused;
    state.reason = error.what();
    return state;
  }
  state.size = sizeOfFiles(snapshot);
  // A name the share refuses, as far as it is known without a trial.
  if (const std::optional<NASDestination>& destination = store_.destination()) {
    if (auto refusal = ShareNames(*destination, false).refusal(name, snapshot)) {
      state.kind = ItemState::Kind::refused;
      state.reason = std::move(*refusal);
      return state;
    }
  }
  // The wait runs from the pass that first saw this very snapshot; one the
  // passes have not seen yet starts now, as the next pass would start it.
  const std::string fingerprint = identityFingerprint(snapshot);
  Instant since = now;
  bool released = false;
  const auto seen = store_.arrivals().find(name);
  if (seen != store_.arrivals().end() && seen->second.fingerprint == fingerprint) {
    since = seen->second.since;
    released = seen->second.released;
  } else if (seen != store_.arrivals().end() && seen->second.fingerprint.empty()) {
    released = true;  // held until now: the next pass releases it
  }
  const ReadinessRule rule{kQuietPeriod, std::max(kQuietPeriod, waitSeconds), kind};
  const Readiness verdict = readiness(name, snapshot, since, now, rule, released);
  switch (verdict.verdict) {
    case Readiness::Verdict::unfinished:
      state.kind = ItemState::Kind::unfinished;
      return state;
    case Readiness::Verdict::changing:
      state.kind = ItemState::Kind::changing;
      state.at = verdict.at;
      return state;
    case Readiness::Verdict::waiting:
      state.kind = ItemState::Kind::waiting;
      state.at = verdict.at;
      return state;
    case Readiness::Verdict::ready:
      break;
  }
  if (backingOff(fingerprint)) {
    return backOff();
  }
  // Ready by the rule, but the pass would not remove an item that a process
  // has open; one that cannot be checked waits as well, with the sentence.
  try {
    if (scanner_.isInUse(path)) {
      state.kind = ItemState::Kind::inUse;
      return state;
    }
  } catch (const std::exception& error) {
    state.kind = ItemState::Kind::inUse;
    state.reason = error.what();
    return state;
  }
  state.kind = ItemState::Kind::ready;
  return state;
}

}  // namespace larkferry
