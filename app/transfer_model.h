// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// TransferModel: what the user interface shows, as one value (TransferView)
// with one change signal, and the intents that change it. It composes the
// application's parts, each with one job:
//
//   EngineWorker      (app/engine_worker.h)      the one owner of the engine,
//                                                on its own thread
//   the settings      (records/user_settings.h)  read once here, written
//                                                through QSettings
//   TransferNotifier  (app/transfer_notifier.h)  conditions to notifications
//   SystemEvents      (app/desktop_services.h)   wake and unmounts
//   QuitRule          (app/quit_rule.h)          held by the fronts; the model
//                                                offers beginQuit()
//
// The model itself owns the view, the check timer and the activity log. It
// lives on the main thread and everything here runs there; it holds value
// snapshots of what the worker reports, never references into the engine.
//
// This header is the contract between app/ and ui/: ui/ reads view() on
// viewChanged() and calls the intents, nothing else.

#include <QDateTime>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/desktop_services.h"
#include "app/engine_worker.h"
#include "app/nas_reconnect.h"
#include "app/power_and_network.h"
#include "app/transfer_notifier.h"
#include "engine/engine.h"
#include "records/item_state.h"
#include "records/quit_rule.h"
#include "records/transfer_rate.h"
#include "records/transfer_summary.h"
#include "records/user_settings.h"

class QTimer;

namespace larkferry {

// The parts of the system the model works with. Every member left empty takes
// the real one (the application leaves them all empty); tests put fakes here.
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
  // Whether the connection is metered and the computer on battery.
  std::unique_ptr<PowerAndNetwork> conditions;
  // The front without windows (larkferry --headless): what the user is told
  // sends them to larkferryctl, not to a window they do not have.
  bool headless = false;
};

// The states of the tray icon, in this order; `paused` while the user has
// paused transfers.
enum class TransferIndicator { connected, transferring, attention, disconnected, paused };

// How long "Pause Transfers" lasts.
enum class PauseLength { hour, untilTomorrow, untilResumed };

// When a pause of `length` begun at `now` ends: an hour on, the start of the
// next day, or never (nothing).
std::optional<QDateTime> pauseEnd(PauseLength length, const QDateTime& now);

// "Paused until 14:30" (the time in the locale's short form) within a day of
// `now`, "Paused until tomorrow" for the next midnight, "Paused until 3 Jan
// 2027 09:00" beyond a day, "Transfers paused" without an end.
QString pausedLine(const std::optional<QDateTime>& until, const QDateTime& now);

// "20.1 MB/s": a rate in the units larkferryctl shows it in.
QString rateText(double bytesPerSecond);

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

// Everything the windows and the menu show, as one value.
struct TransferView {
  // The last status read (it carries the watched Downloads folder), or the
  // error of the last read.
  std::optional<TransferStatus> status;
  std::optional<QString> statusError;
  // An engine call in hand (`working`: the start, a pass, a change of NAS
  // folder) or a dialog's hold.
  bool busy = false;
  bool working = false;
  // An item is being copied or verified.
  bool copying = false;
  // The pass in hand was asked to stop its item in hand (Stop This Transfer,
  // a pause, the machine going to sleep); until the pass ends.
  bool stopping = false;
  // The user paused transfers: no automatic pass starts until `pausedUntil`,
  // or until resumed when it is empty. A pause lasts for this run of the
  // application only.
  bool transfersPaused = false;
  std::optional<QDateTime> pausedUntil;
  // Nothing new starts: an update is being prepared, or a quit was decided.
  bool paused = false;
  QStringList activity;  // oldest first, at most 500 lines
  QString lastResult = QStringLiteral("Waiting for the first check");
  bool startsAtLogin = false;
  double waitMinutes = kDefaultWaitMinutes;
  double checkSeconds = kDefaultCheckSeconds;
  bool automatic = true;
  bool automaticallyReconnects = true;
  bool notifies = true;
  bool notifiesMoves = false;
  bool monochromeTrayIcon = false;
  // A numbered re-download whose bytes the NAS holds is removed locally
  // ("RemoveIdenticalRedownloads").
  bool removesIdenticalRedownloads = true;
  bool waitWhenMetered = true;
  bool waitOnBattery = false;
  // The largest transfer rate in MB/s ("RateLimitMegabytesPerSecond"); 0: none.
  double rateLimit = 0;
  // Why automatic passes wait now ("Waiting: the network connection is
  // metered"); nothing while they run. A pass the user asks for runs all the same.
  std::optional<QString> automaticWait;
  // The item in hand while a pass copies or verifies it, with the rate of
  // its stage in hand and the seconds that stage has left, once measured.
  std::optional<TransferProgress> progress;
  std::optional<double> bytesPerSecond;
  std::optional<double> secondsLeft;
  // Every visible item of Downloads, refreshed with each status read.
  std::vector<ItemState> items;
  // One line for the tray and the activity window; the icon's state. While
  // automatic passes wait, it says why.
  QString statusMessage = QStringLiteral("Checking Downloads…");
  TransferIndicator indicator = TransferIndicator::attention;
};

class TransferModel : public QObject {
  Q_OBJECT

 public:
  // A model over the given services (empty ones take the real services).
  // Destroying it stops the pass in hand after its item, waits for the
  // engine call in hand, and closes the engine on the worker thread.
  explicit TransferModel(ModelServices services, QObject* parent = nullptr);
  ~TransferModel() override;

  const TransferView& view() const { return view_; }

  // Intents.
  // Opens the engine, reads the status, starts the timer and the first pass.
  void start();
  // A pass (the manual one after the UI's confirmation); dropped while busy
  // or paused.
  void run(PassKind kind);
  // A status read; dropped while busy, paused or already reading.
  void refresh();
  // What the check timer does each interval: a pass with automatic transfers
  // on (and not paused, and nothing they wait on), a status read otherwise.
  // A pause whose end has come ends first.
  void tick();
  // "Stop This Transfer": the item in hand stops at its next chunk, rolls
  // back and stays in Downloads (one already published finishes, which takes
  // seconds); the pass leaves its remaining items for the next one.
  void stopTransfer();
  // "Pause Transfers": the item in hand stops as in stopTransfer() and no
  // automatic pass starts until `until` (nothing: until resumed). A pass the
  // user asks for still runs.
  void pauseTransfers(std::optional<QDateTime> until);
  void resumeTransfers();
  void setAutomatic(bool on);
  void setAutomaticallyReconnects(bool on);
  // Desktop notifications of problems ("DesktopNotifications").
  void setNotifies(bool on);
  // A desktop notification after each pass that moved something ("NotifyMovedItems").
  void setNotifiesMoves(bool on);
  // The tray icon in one colour ("MonochromeTrayIcon").
  void setMonochromeTrayIcon(bool on);
  // "RemoveIdenticalRedownloads", read by the next pass.
  void setRemovesIdenticalRedownloads(bool on);
  // Validates and stores a new timing and, when given, a new rate limit (MB/s,
  // 0 for none) for the passes to come; alerts and changes nothing when one
  // is out of range.
  void applyTiming(double waitMinutes, double checkSeconds,
                   std::optional<double> rateLimit = std::nullopt);
  // Stores `folder` as the NAS folder on the worker thread; `done` gets the
  // error text, or nothing on success, back on the main thread.
  void chooseDestination(const QString& folder,
                         std::function<void(std::optional<QString> error)> done);
  // `folder` validated as the NAS folder is, on the worker thread, for a
  // rule that moves items to another NAS folder; `done` gets the destination
  // or the sentence back on the main thread.
  void checkRuleFolder(
      const QString& folder,
      std::function<void(std::optional<NASDestination> destination, std::optional<QString> error)>
          done);
  // The rules file was changed (the Rules window wrote it): the items' states
  // are read again.
  void rulesChanged();
  void setStartsAtLogin(bool on);
  // Opens the share's address (smb://…) so that the desktop mounts it.
  void reconnect();
  // Holds `busy` while a dialog that leads to an operation is open (the
  // confirmation of a manual pass). Holds nest; each true is ended by a false.
  void holdForDialog(bool held);
  // The quit rule decided: from here on nothing new starts (no pass, tick,
  // status read, wake-up or remount) and the pass in hand stops at `point`.
  void beginQuit(StopPoint point);
  // An update is being prepared: no new pass or status read until resumed.
  void pauseForUpdate();
  void resumeAfterUpdate();
  // A line for the activity log, with the time of day in front.
  void append(const QString& message);
  // An alert through the desktop; without one (headless) a log line.
  void message(const QString& title, const QString& text);

  // The entry that makes the application start at login (the autostart file).
  QUrl loginItemsLocation() const;
  // The one rules file of this home (records/download_rules.h).
  std::filesystem::path rulesFile() const;
  DesktopSeams& desktop() { return desktop_; }

  // Readings of view(), for the fronts' and the tests' convenience.
  const std::optional<TransferStatus>& status() const { return view_.status; }
  const std::optional<QString>& statusError() const { return view_.statusError; }
  bool busy() const { return view_.busy; }
  bool working() const { return view_.working; }
  bool copying() const { return view_.copying; }
  const QStringList& activity() const { return view_.activity; }
  const QString& lastResult() const { return view_.lastResult; }
  bool startsAtLogin() const { return view_.startsAtLogin; }
  double waitMinutes() const { return view_.waitMinutes; }
  double checkSeconds() const { return view_.checkSeconds; }
  bool automatic() const { return view_.automatic; }
  bool automaticallyReconnects() const { return view_.automaticallyReconnects; }
  bool notifies() const { return view_.notifies; }
  bool notifiesMoves() const { return view_.notifiesMoves; }
  bool monochromeTrayIcon() const { return view_.monochromeTrayIcon; }
  double rateLimit() const { return view_.rateLimit; }
  const std::optional<TransferProgress>& progress() const { return view_.progress; }
  const std::vector<ItemState>& items() const { return view_.items; }
  const QString& statusMessage() const { return view_.statusMessage; }
  TransferIndicator indicator() const { return view_.indicator; }
  bool pausedForUpdate() const { return pausedForUpdate_; }
  bool quitting() const { return quitting_; }
  bool stopRequested() const;

 signals:
  // The view changed: once per change, after every derived field is current.
  void viewChanged();
  // `busy` turned on or off (the updater waits on it).
  void busyChanged(bool busy);
  // `working` turned on or off (a waiting quit waits on it).
  void workingChanged(bool working);
  // A line was added to the activity log (the headless mode prints it).
  void lineLogged(const QString& line);
  // applyTiming stored a new timing (the timing window closes on it).
  void timingApplied();

 private:
  class Change;
  void beginJob();
  void endJob();
  void apply(const StatusRead& read, bool showError);
  void stopPassInHand();
  void readItemsDuringPass();
  void onActivity(bool active);
  void onProgress(const TransferProgress& progress);
  void onGoingDown();
  void scheduleTimer();
  void observeSystemEvents();
  void derive();

  ModelServices services_;
  QSettings settings_;
  DesktopSeams desktop_;
  TransferView view_;
  std::vector<SettingProblem> settingProblems_;  // logged once, at start
  int jobs_ = 0;
  int dialogHolds_ = 0;
  int changeDepth_ = 0;
  bool changed_ = false;
  bool refreshing_ = false;
  bool pausedForUpdate_ = false;
  bool quitting_ = false;
  bool started_ = false;
  bool observing_ = false;
  // A pass is in hand (an engine call among the jobs).
  bool passInHand_ = false;
  // The machine sleeps or shuts down: no pass starts until it is back, and
  // the inhibitor goes once the item in hand has stopped.
  bool goingDown_ = false;
  bool releaseWhenItemEnds_ = false;
  // An items read of the pass in hand is out; another item ended meanwhile.
  bool readingItems_ = false;
  bool itemsAgain_ = false;
  TransferRate rate_;
  QTimer* timer_ = nullptr;
  QTimer* pauseTimer_ = nullptr;
  std::unique_ptr<TransferNotifier> notifier_;
  // Last, so that it is destroyed first: the call in hand finishes while
  // everything it reports to still exists.
  std::unique_ptr<EngineWorker> worker_;
};

}  // namespace larkferry
