// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// EngineWorker: the one owner of the engine. It opens the engine on a thread
// of its own and makes every engine call there, one after the other; nothing
// else in the application touches the engine. Each operation returns at
// once; its result comes back on the owner's thread (the main thread, where
// this object lives) through the continuation given, and the engine's log
// lines, activity and progress through the signals below, progress coalesced
// so that at most one update waits at a time.
//
// A status read may remount the NAS (NASReconnect, on the worker thread),
// except once a stop is requested. Destroying the worker stops the pass in
// hand after its item, drops the calls not yet started, waits for the one in
// hand and closes the engine on the worker thread.
//
// While a pass holds the engine, readItems() reads the items through a second
// engine over the same state, opened on a thread of its own at its first use
// and given no callbacks: items() takes no lock and writes nothing, as
// larkferryctl status reads beside a running application.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/nas_reconnect.h"
#include "engine/engine.h"
#include "records/transfer_summary.h"

namespace larkferry {

// What one status read gives back.
struct StatusRead {
  std::optional<TransferStatus> status;
  std::optional<QString> error;
  std::optional<std::vector<ItemState>> items;
};

struct PassResult {
  std::optional<TransferSummary> summary;  // none when the pass failed
  QString result;                          // the summary's line, or the failure
  StatusRead read;                         // the status right after
};

class EngineWorker : public QObject {
  Q_OBJECT

 public:
  using Opener = std::function<std::unique_ptr<Engine>(EngineOptions, EngineCallbacks)>;

  // `reconnect` and `uptime` are used on the worker thread only.
  EngineWorker(Opener open, EngineOptions options, std::unique_ptr<NASReconnect> reconnect,
               std::function<double()> uptime, QObject* parent = nullptr);
  ~EngineWorker() override;

  // Opens the engine and reads the status; `failure` when it cannot open.
  void open(bool reconnect, double waitSeconds,
            std::function<void(std::optional<QString> failure, StatusRead read)> done);
  void pass(PassKind kind, double waitSeconds, bool reconnect,
            std::function<void(PassResult result)> done);
  void read(bool reconnect, double waitSeconds, std::function<void(StatusRead read)> done);
  void setDestination(const QString& folder, double waitSeconds,
                      std::function<void(std::optional<QString> failure, StatusRead read)> done);
  // `folder` measured and validated as the NAS folder is, stored nowhere
  // (another NAS folder for a rule): the destination, or the sentence.
  void checkFolder(
      const QString& folder,
      std::function<void(std::optional<NASDestination> destination, std::optional<QString> failure)>
          done);

  // The items as they are now, while a pass runs (see above); nothing when
  // they cannot be read.
  void readItems(double waitSeconds,
                 std::function<void(std::optional<std::vector<ItemState>> items)> done);

  // The rate limit for the passes to come (bytes a second; none: no limit).
  void setRateLimit(std::optional<double> bytesPerSecond);

  // Any thread. The pass in hand leaves its remaining items; no remount.
  void requestStop();
  bool stopRequested() const;
  // Any thread. The pass in hand, if any, stops its item in hand (which stays
  // in Downloads, or finishes when already published) and leaves the rest;
  // the passes after it run as before.
  void stopPass();

 signals:
  void logLine(const QString& line);
  // An item's copy and verification began (true) or ended (false).
  void activity(bool active);
  void progress(const TransferProgress& progress);

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
  std::unique_ptr<Thread> reader_;
};

}  // namespace larkferry
