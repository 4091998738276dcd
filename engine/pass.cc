// One transfer pass over Downloads, and the status read.

#include <cmath>

#include "engine/item_in_use.h"
#include "engine/retry_schedule.h"
#include "platform/directory.h"
#include "platform/utf8.h"
#include "records/downloads_transfer_engine.h"
#include "records/identity_fingerprint.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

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
  const double elapsed = later - earlier;
  return !std::isnan(elapsed) && elapsed >= minimum;
}

}  // namespace

TransferSummary DownloadsTransferEngine::run(bool automatic) {
  return withLock([&] {
    checkDownloads();
    TransferSummary summary;
    RetrySchedule schedule(readRetries(retriesFile(stateDirectory())), automatic, clock(),
                           retryInterval);
    retries = &schedule;
    const struct ScheduleScope {
      RetrySchedule*& slot;
      ~ScheduleScope() { slot = nullptr; }
    } scheduleScope{retries};
    const auto saveRetries = [&] {
      if (schedule.changed()) {
        writeProtected(encodeRetries(schedule.records()), retriesFile(stateDirectory()));
      }
    };
    recoverPending(summary);
    if (!destination) {
      throw TransferFailure(
          "Choose your NAS downloads folder in Settings. Local downloads remain on this computer "
          "until then.");
    }
    const std::vector<std::string> candidates = visibleNames(downloads());
    const Instant now = clock();

    // An item's wait starts again whenever its snapshot changes.
    const ArrivalMap observedBefore = observations;
    std::map<std::string, IdentitySnapshot> snapshots;
    for (const auto& name : candidates) {
      if (incompleteName(name)) {
        continue;
      }
      IdentitySnapshot snapshot;
      try {
        visit(downloads() / name, "", snapshot, true);
      } catch (const std::exception& error) {
        // Said once: the item waits for a change, not for a pass.
        if (schedule.refused(name, error.what())) {
          emit(error.what());
        }
        continue;
      }
      const std::string print = identityFingerprint(snapshot);
      const auto seen = observations.find(name);
      if (seen == observations.end() || seen->second.fingerprint != print) {
        observations[name] = ArrivalObservation{print, now};
      }
      snapshots.emplace(name, std::move(snapshot));
    }
    std::erase_if(observations, [&](const auto& entry) {
      return !std::binary_search(candidates.begin(), candidates.end(), entry.first);
    });
    // An idle pass leaves the disk alone: the file already holds these bytes.
    const auto writeObservations = [&](const ArrivalMap& onDisk) {
      if (observations != onDisk || !exists(arrivalsURL())) {
        write(observations, arrivalsURL());
      }
    };
    writeObservations(observedBefore);

    try {
      validate(*destination);
    } catch (const std::exception&) {
      emit("NAS unavailable. Local downloads are retained and will be retried.");
      summary.waiting += static_cast<std::int64_t>(candidates.size());
      saveRetries();
      return summary;
    }
    if (!exists(configurationURL())) {
      write(*destination, configurationURL());
    }

    std::vector<std::string> pendingNames;
    for (const auto& receipt : journal.receipts) {
      if (receipt.isActive()) {
        pendingNames.push_back(receipt.name);
      }
    }
    const ArrivalMap observedAfterScan = observations;
    const double wait = std::max(quietPeriod, automaticDelay);
    for (const auto& name : candidates) {
      if (std::find(pendingNames.begin(), pendingNames.end(), name) != pendingNames.end() ||
          incompleteName(name) || (stopRequested && stopRequested())) {
        ++summary.waiting;
        continue;
      }
      ItemIdentity item;
      try {
        item = identity(downloads() / name);
      } catch (const std::exception& error) {
        ++summary.failed;
        emit(std::string("Waiting: ") + error.what());
        continue;
      }
      if (item.isSymbolicLink()) {
        ++summary.waiting;
        emit("Leaving symbolic link " + validUTF8(name) + " local.");
        continue;
      }
      const auto snapshot = snapshots.find(name);
      const auto observation = observations.find(name);
      if (snapshot == snapshots.end() || observation == observations.end()) {
        ++summary.waiting;
        continue;
      }
      const bool quiet =
          std::all_of(snapshot->second.begin(), snapshot->second.end(), [&](const auto& entry) {
            return atLeast(entry.second.modified(), now.unixSeconds(), quietPeriod);
          });
      if (!quiet || (automatic && !atLeast(observation->second.since.sinceReference,
                                           now.sinceReference, wait))) {
        ++summary.waiting;
        continue;
      }
      const std::string& print = observation->second.fingerprint;
      if (schedule.deferred(name, print)) {
        ++summary.waiting;
        continue;
      }
      try {
        summary.freedBytes += transfer(name, snapshot->second, *destination);
        ++summary.moved;
        observations.erase(name);
        schedule.succeeded(name);
      } catch (const std::exception& error) {
        ++summary.failed;
        emit(std::string("Waiting: ") + error.what());
        if (dynamic_cast<const ItemInUse*>(&error) == nullptr) {
          const std::string next = schedule.failed(name, print, error.what());
          if (automatic) {
            emit(next);
          }
        }
      }
    }
    writeObservations(observedAfterScan);
    std::vector<std::string> known = candidates;
    for (const auto& receipt : journal.receipts) {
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
  reload();
  checkDownloads();
  TransferStatus status;
  status.localItems = static_cast<std::int64_t>(visibleNames(downloads()).size());
  status.pending = std::count_if(journal.receipts.begin(), journal.receipts.end(),
                                 [](const TransferReceipt& r) { return r.isActive(); });
  status.destination = destination;
  if (!destination) {
    status.message = "Choose a NAS folder";
    return status;
  }
  try {
    validate(*destination);
    status.connected = true;
    status.message = "NAS connected";
  } catch (const std::exception& error) {
    status.message = error.what();
  }
  return status;
}

}  // namespace larkferry
