#pragma once

// TransferModel: the one object that drives the engine and that the user
// interface observes. Every engine call runs on one serial worker thread;
// every observable property changes on the main thread only, announced by its
// change signal. The model holds value snapshots of what the worker reports,
// never references into the engine.
//
// This header is the contract between app/ and ui/: ui/ reads these
// properties and calls these operations, nothing else.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/desktop_services.h"
#include "app/nas_reconnect.h"
#include "engine/engine.h"
#include "records/quit_rule.h"
#include "records/transfer_summary.h"

namespace larkferry {

// The parts of the system the model works with. Every member left empty takes
// the real one (shared() leaves them all empty); tests put fakes here.
struct ModelServices {
  // The user's home folder; the settings file and the engine follow it.
  std::filesystem::path home;
  std::function<std::unique_ptr<Engine>(EngineOptions, EngineCallbacks)> openEngine;
  // Used on the worker thread only.
  std::unique_ptr<NASReconnect> reconnect;
  // Seconds of a monotonic clock, read on the worker thread.
  std::function<double()> uptime;
  std::unique_ptr<SleepInhibitor> inhibitor;
  std::unique_ptr<SystemEvents> events;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<LoginItem> loginItem;
};

// The four states of the tray icon, in this order.
enum class TransferIndicator { connected, transferring, attention, disconnected };

// What the model needs from the desktop; the UI (or a test) fills it in.
// Every member is called on the main thread; an empty member does nothing.
struct DesktopSeams {
  // A modal alert with one "OK" button, the application brought to the front.
  std::function<void(const QString& title, const QString& text)> alert;
  // Opens a folder or URL in the file manager (QDesktopServices in the UI).
  std::function<void(const QUrl& url)> openUrl;
  // Brings the activity window to the front (after a manual pass).
  std::function<void()> showActivity;
};

class TransferModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::optional<larkferry::TransferStatus> status READ status NOTIFY statusChanged)
  Q_PROPERTY(std::optional<QString> statusError READ statusError NOTIFY statusErrorChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool copying READ copying NOTIFY copyingChanged)
  Q_PROPERTY(QStringList activity READ activity NOTIFY activityChanged)
  Q_PROPERTY(QString lastResult READ lastResult NOTIFY lastResultChanged)
  Q_PROPERTY(bool startsAtLogin READ startsAtLogin NOTIFY startsAtLoginChanged)
  Q_PROPERTY(double waitMinutes READ waitMinutes NOTIFY waitMinutesChanged)
  Q_PROPERTY(double checkSeconds READ checkSeconds NOTIFY checkSecondsChanged)
  Q_PROPERTY(bool automatic READ automatic WRITE setAutomatic NOTIFY automaticChanged)
  Q_PROPERTY(bool automaticallyReconnects READ automaticallyReconnects WRITE
                 setAutomaticallyReconnects NOTIFY automaticallyReconnectsChanged)
  Q_PROPERTY(
      std::optional<larkferry::TransferProgress> progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(std::vector<larkferry::ItemState> items READ items NOTIFY itemsChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
  Q_PROPERTY(larkferry::TransferIndicator indicator READ indicator NOTIFY indicatorChanged)

 public:
  // A model over the given services (empty ones take the real services).
  // Destroying it stops the pass in hand after its item, waits for the
  // engine call in hand, and closes the engine on the worker thread.
  explicit TransferModel(ModelServices services, QObject* parent = nullptr);
  ~TransferModel() override;

  // Observable state.
  const std::optional<TransferStatus>& status() const;
  const std::optional<QString>& statusError() const;
  bool busy() const;
  bool copying() const;
  const QStringList& activity() const;  // oldest first, at most 500 lines
  const QString& lastResult() const;
  bool startsAtLogin() const;
  double waitMinutes() const;
  double checkSeconds() const;
  bool automatic() const;
  void setAutomatic(bool on);
  bool automaticallyReconnects() const;
  void setAutomaticallyReconnects(bool on);
  // The item in hand while a pass copies or verifies it.
  const std::optional<TransferProgress>& progress() const;
  // Every visible item of Downloads, refreshed with each status read.
  const std::vector<ItemState>& items() const;
  // One line for the tray and the activity window; the icon's state.
  QString statusMessage() const;
  TransferIndicator indicator() const;

  bool pausedForUpdate() const;
  void setPausedForUpdate(bool paused);

  // Desktop notifications when an item needs attention ("DesktopNotifications",
  // on by default).
  bool notifies() const;
  void setNotifies(bool on);

  // Asked by the engine before each item of a pass and between the chunks of
  // its copy and verification: true stops the item in hand, which stays in
  // Downloads unless it is published already, and leaves the remaining items
  // for later (quitting during a pass).
  void setStopRequested(bool stop);
  bool stopRequested() const;

  // Operations, all on the main thread.
  void start();
  void run(PassKind kind);
  void refresh();
  void scheduleTimer();
  // What the check timer does each interval: a pass with automatic transfers
  // on, a status read otherwise; dropped by the guards when busy.
  void tick();
  // A fresh status, or the error of a status read.
  void updateStatus(const TransferStatus& status);
  void updateStatus(const QString& error);
  void append(const QString& message);
  void message(const QString& title, const QString& text);
  void reconnect();
  void setStartsAtLogin(bool on);
  // Where the user manages what starts at login (the autostart folder).
  QUrl loginItemsLocation() const;
  void pauseForUpdate();
  void resumeAfterUpdate();
  // Validates and stores a new timing; alerts and changes nothing when out of range.
  void applyTiming(double waitMinutes, double checkSeconds);
  // Holds `busy` while a dialog that leads to an operation is open (the
  // confirmation of a manual pass). Holds nest; each true is ended by a false.
  void holdForDialog(bool held);
  // An engine call is in hand (the start, a pass, a change of NAS folder);
  // what a quit waits for. busy() is this or a dialog's hold.
  bool working() const;
  // The quit rule decided: from here on nothing new starts (no pass, tick,
  // status read, wake-up or remount) and the pass in hand stops at `point`.
  void beginQuit(StopPoint point);
  bool quitting() const;
  // Stores `folder` as the NAS folder on the worker thread; `done` gets the
  // error text, or nothing on success, back on the main thread.
  void chooseDestination(const QString& folder,
                         std::function<void(std::optional<QString> error)> done);

  DesktopSeams& desktop();

 signals:
  void statusChanged();
  void statusErrorChanged();
  void busyChanged(bool busy);
  void workingChanged(bool working);
  void copyingChanged();
  void activityChanged();
  void lastResultChanged();
  void startsAtLoginChanged();
  void waitMinutesChanged();
  void checkSecondsChanged();
  void automaticChanged();
  void automaticallyReconnectsChanged();
  void progressChanged();
  void itemsChanged();
  void statusMessageChanged();
  void indicatorChanged();
  // Any observable property changed: the menu re-evaluates on this.
  void changed();
  // applyTiming stored a new timing (the timing window closes on it).
  void timingApplied();

 private:
  struct State;
  void beginJob();
  void endJob();
  void busyMayHaveChanged();
  void setCopying(bool copying);
  void setLastResult(const QString& text);
  void setStartsAtLoginValue(bool on);
  void setWaitMinutes(double minutes);
  void setCheckSeconds(double seconds);
  void setProgress(std::optional<TransferProgress> progress);
  void setItems(std::vector<ItemState> items);
  void setStatusError(std::optional<QString> error);
  // Stores `value` in `field`; when it differs, emits `changedSignal` and
  // re-derives the properties computed from it.
  template <typename T>
  void assign(T& field, T value, void (TransferModel::*changedSignal)());
  void derivedChanged();
  void observeWorkspace();
  void onMainThread(std::function<void()> work);
  void notifyForStatus();
  void notifyForPass(const std::optional<TransferSummary>& summary);

  std::unique_ptr<State> state_;
};

}  // namespace larkferry
