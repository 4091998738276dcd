// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/transfer_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QTime>
#include <QTimer>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/visible_text.h"
#include "platform/private_files.h"
#include "records/download_rules.h"

namespace larkferry {
namespace {

constexpr int kActivityLines = 500;

QString formatG(double value) {
  // %g drops trailing zeros and keeps six significant digits: 10.0 shows as "10", 2.5 as "2.5" and
  // 10080 as "10080".
  return QString::asprintf("%g", value);
}

// The local time of day with seconds, in the locale's short form.
QString timeOfDay() {
  const QLocale locale;
  // Seconds go directly after the minutes, so "h:mm AP" becomes "h:mm:ss AP" and "HH:mm" becomes
  // "HH:mm:ss". A format without "mm" is used unchanged.
  QString format = locale.timeFormat(QLocale::ShortFormat);
  if (!format.contains('s')) {
    const qsizetype minutes = format.indexOf("mm");
    if (minutes >= 0)
      format.insert(minutes + 2, ":ss");
  }
  return locale.toString(QTime::currentTime(), format);
}

// The locale's short time of day, without seconds where it has them (the C
// locale's "HH:mm:ss").
QString shortTime() {
  QString format = QLocale().timeFormat(QLocale::ShortFormat);
  format.remove(QStringLiteral(":ss"));
  return format;
}

// The settings file of `home`, its folder and itself made the user's alone
// before QSettings first writes it (which then keeps the file's mode).
QString privateSettingsFile(const std::filesystem::path& home) {
  const std::filesystem::path file = userSettingsFile(home);
  try {
    makePrivateFile(file);
  } catch (const std::filesystem::filesystem_error& error) {
    qWarning().noquote() << "Settings:" << error.what();
  }
  return QString::fromStdString(file.string());
}

}  // namespace

std::optional<QDateTime> pauseEnd(PauseLength length, const QDateTime& now) {
  switch (length) {
    case PauseLength::hour:
      return now.addSecs(3600);
    case PauseLength::untilTomorrow:
      return QDateTime(now.date().addDays(1), QTime(0, 0));
    case PauseLength::untilResumed:
      return std::nullopt;
  }
  return std::nullopt;
}

QString rateText(double bytesPerSecond) {
  return QString::fromStdString(formatRate(bytesPerSecond));
}

QString pausedLine(const std::optional<QDateTime>& until, const QDateTime& now) {
  if (!until)
    return QStringLiteral("Transfers paused");
  const QLocale locale;
  if (until->date() == now.date().addDays(1) && until->time() == QTime(0, 0))
    return QStringLiteral("Paused until tomorrow");
  // Within a day the time alone is plain: an hour from 23:45 is "00:45".
  if (now.secsTo(*until) < 24 * 3600)
    return QStringLiteral("Paused until %1").arg(locale.toString(until->time(), shortTime()));
  return QStringLiteral("Paused until %1 %2")
      .arg(locale.toString(until->date(), QLocale::ShortFormat),
           locale.toString(until->time(), shortTime()));
}

// One change of the view: the outermost scope re-derives the computed fields
// and emits viewChanged once, whatever changed inside it.
class TransferModel::Change {
 public:
  explicit Change(TransferModel& model) : model_(model) { ++model_.changeDepth_; }
  ~Change() {
    if (--model_.changeDepth_ > 0 || !model_.changed_)
      return;
    model_.changed_ = false;
    model_.derive();
    emit model_.viewChanged();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Stores `value` in `field`, marking the view changed when it differs.
  template <typename T, typename U>
  void set(T& field, U&& value) {
    if (field == value)
      return;
    field = std::forward<U>(value);
    model_.changed_ = true;
  }
  void touched() { model_.changed_ = true; }

 private:
  TransferModel& model_;
};

TransferModel::TransferModel(ModelServices services, QObject* parent)
    : QObject(parent),
      services_([&services] {
        if (services.home.empty())
          services.home = QDir::homePath().toStdString();
        if (!services.openEngine)
          services.openEngine = &openEngine;
        if (!services.reconnect)
          services.reconnect = std::make_unique<NASReconnect>();
        if (!services.uptime)
          services.uptime = &systemUptime;
        if (!services.inhibitor)
          services.inhibitor = std::make_unique<LogindInhibitor>();
        if (!services.events)
          services.events = std::make_unique<LinuxSystemEvents>();
        if (!services.notifier)
          services.notifier = std::make_unique<FreedesktopNotifier>();
        if (!services.conditions)
          services.conditions = std::make_unique<SystemPowerAndNetwork>();
        if (!services.loginItem) {
          QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                         : QStringLiteral("larkferry");
          services.loginItem = std::make_unique<XdgAutostart>(
              userSettingsFile(services.home).parent_path().parent_path(), program);
        }
        return std::move(services);
      }()),
      settings_(privateSettingsFile(services_.home), QSettings::IniFormat),
      notifier_(services_.headless ? std::make_unique<TransferNotifier>(
                                         *services_.notifier,
                                         QStringLiteral("larkferryctl status --items says why."))
                                   : std::make_unique<TransferNotifier>(*services_.notifier)) {
  // The one reading larkferryctl shares; what it could not take as written
  // goes to the log at start.
  SettingsReading reading = readUserSettings(userSettingsFile(services_.home));
  view_.automatic = reading.settings.automatic;
  view_.automaticallyReconnects = reading.settings.automaticallyReconnects;
  view_.waitMinutes = reading.settings.waitMinutes;
  view_.checkSeconds = reading.settings.checkSeconds;
  view_.notifies = reading.settings.notifies;
  view_.notifiesMoves = reading.settings.notifiesMoves;
  view_.monochromeTrayIcon = reading.settings.monochromeTrayIcon;
  view_.removesIdenticalRedownloads = reading.settings.removesIdenticalRedownloads;
  view_.waitWhenMetered = reading.settings.waitWhenMetered;
  view_.waitOnBattery = reading.settings.waitOnBattery;
  view_.rateLimit = reading.settings.rateLimitMegabytesPerSecond;
  notifier_->setEnabled(view_.notifies);
  notifier_->setTellsMoves(view_.notifiesMoves);
  settingProblems_ = std::move(reading.problems);

  timer_ = new QTimer(this);
  timer_->setObjectName(QStringLiteral("checkTimer"));
  timer_->setTimerType(Qt::PreciseTimer);
  connect(timer_, &QTimer::timeout, this, &TransferModel::tick);

  EngineOptions options;
  options.home = services_.home;
  if (view_.rateLimit > 0)
    options.rateLimit = view_.rateLimit * 1e6;
  if (services_.headless)
    options.chooseFolderHint = "with larkferryctl set-destination PATH";
  worker_ = std::make_unique<EngineWorker>(services_.openEngine, std::move(options),
                                           std::move(services_.reconnect), services_.uptime);
  connect(worker_.get(), &EngineWorker::logLine, this, &TransferModel::append);
  // A progress update posted before the end of the item reaches here before
  // that end does, which then clears it.
  connect(worker_.get(), &EngineWorker::activity, this, &TransferModel::onActivity);
  connect(worker_.get(), &EngineWorker::progress, this, &TransferModel::onProgress);

  // The end of a pause, checked again at each tick: the timer counts no
  // time asleep, and the clock may be set meanwhile.
  pauseTimer_ = new QTimer(this);
  pauseTimer_->setObjectName(QStringLiteral("pauseTimer"));
  pauseTimer_->setSingleShot(true);
  connect(pauseTimer_, &QTimer::timeout, this, [this] {
    if (view_.pausedUntil && QDateTime::currentDateTime() >= *view_.pausedUntil)
      resumeTransfers();
    else if (view_.pausedUntil)
      pauseTimer_->start(1000);
  });
  derive();
}

TransferModel::~TransferModel() {
  // The worker goes first (its member order): the call in hand finishes and
  // the engine closes before the services it may report to.
  worker_.reset();
}

bool TransferModel::stopRequested() const {
  return worker_->stopRequested();
}

// ---------------------------------------------------------------- the view

void TransferModel::derive() {
  TransferView& v = view_;
  v.busy = jobs_ > 0 || dialogHolds_ > 0;
  v.working = jobs_ > 0;
  v.paused = pausedForUpdate_ || quitting_;
  v.automaticWait = automaticPassWait(*services_.conditions, v.waitWhenMetered, v.waitOnBattery);
  if (v.copying && v.stopping)
    v.statusMessage = QStringLiteral("Stopping the transfer…");
  else if (v.copying)
    v.statusMessage = QStringLiteral("Transferring Downloads…");
  else if (v.statusError)
    v.statusMessage = *v.statusError;
  else if (v.transfersPaused)
    v.statusMessage = pausedLine(v.pausedUntil, QDateTime::currentDateTime());
  else if (v.automatic && v.automaticWait && v.status && v.status->connected)
    v.statusMessage = *v.automaticWait;
  else if (v.status)
    v.statusMessage = QString::fromStdString(v.status->message);
  else
    v.statusMessage = QStringLiteral("Checking Downloads…");
  if (v.copying)
    v.indicator = TransferIndicator::transferring;
  else if (v.statusError || !v.status)
    v.indicator = TransferIndicator::attention;
  else if (v.transfersPaused)
    v.indicator = TransferIndicator::paused;
  else if (v.status->connected)
    v.indicator = TransferIndicator::connected;
  else if (v.status->destination)
    v.indicator = TransferIndicator::disconnected;
  else
    v.indicator = TransferIndicator::attention;
}

void TransferModel::beginJob() {
  Change change(*this);
  const bool wasBusy = view_.busy;
  ++jobs_;
  change.touched();
  derive();
  if (jobs_ == 1)
    emit workingChanged(true);
  if (!wasBusy)
    emit busyChanged(true);
}

void TransferModel::endJob() {
  Change change(*this);
  const bool wasBusy = view_.busy;
  --jobs_;
  change.touched();
  derive();
  if (jobs_ == 0)
    emit workingChanged(false);
  if (wasBusy && !view_.busy)
    emit busyChanged(false);
}

void TransferModel::holdForDialog(bool held) {
  Change change(*this);
  const bool wasBusy = view_.busy;
  dialogHolds_ += held ? 1 : -1;
  change.touched();
  derive();
  if (wasBusy != view_.busy)
    emit busyChanged(view_.busy);
}

// A status read as the view takes it; `showError` makes a failed read the
// last result too.
void TransferModel::apply(const StatusRead& read, bool showError) {
  Change change(*this);
  if (read.status) {
    change.set(view_.status, *read.status);
    change.set(view_.statusError, std::nullopt);
    notifier_->statusRead(*read.status);
  } else if (read.error) {
    change.set(view_.statusError, *read.error);
    if (showError)
      change.set(view_.lastResult, *read.error);
  }
  if (read.items)
    change.set(view_.items, *read.items);
}

// ---------------------------------------------------------------- start

void TransferModel::start() {
  if (started_)
    return;
  started_ = true;
  Change change(*this);
  for (const SettingProblem& problem : settingProblems_)
    append(QString::fromStdString(problem.sentence()));
  settingProblems_.clear();
  beginJob();
  worker_->open(view_.automaticallyReconnects, view_.waitMinutes * 60,
                [this](std::optional<QString> failure, StatusRead read) {
                  Change outcome(*this);
                  if (failure) {
                    outcome.set(view_.statusError, *failure);
                    outcome.set(view_.lastResult, *failure);
                    append(*failure);
                    endJob();
                    return;
                  }
                  if (read.error) {
                    outcome.set(view_.statusError, *read.error);
                    outcome.set(view_.lastResult, *read.error);
                    append(*read.error);
                    endJob();
                    return;
                  }
                  apply(read, false);
                  outcome.set(view_.startsAtLogin, services_.loginItem->enabled());
                  endJob();
                  // A quit decided while the engine opened: nothing more starts.
                  if (quitting_)
                    return;
                  scheduleTimer();
                  observeSystemEvents();
                  append(QStringLiteral("Local Downloads stays on this computer. Automatic "
                                        "transfers wait %1 minutes; open items are left alone.")
                             .arg(formatG(view_.waitMinutes)));
                  if (view_.automatic)
                    run(PassKind::automatic);
                });
}

// ---------------------------------------------------------------- pass and refresh

void TransferModel::run(PassKind kind) {
  if (view_.busy || view_.paused || goingDown_)
    return;
  // Paused, or on a metered connection or on battery as the user chose, an
  // automatic pass leaves the items where they are; the status still refreshes.
  if (kind == PassKind::automatic && (view_.transfersPaused || view_.automaticWait)) {
    refresh();
    return;
  }
  Change change(*this);
  passInHand_ = true;
  beginJob();
  services_.inhibitor->hold(QStringLiteral("Verified Downloads transfer"));
  const bool automatic = kind == PassKind::automatic;
  worker_->pass(kind, view_.waitMinutes * 60, view_.automaticallyReconnects,
                [this, automatic](PassResult result) {
                  Change outcome(*this);
                  const bool quiet = automatic && result.summary && result.summary->moved == 0 &&
                                     result.summary->failed == 0;
                  if (!quiet)
                    append(result.result);
                  passInHand_ = false;
                  releaseWhenItemEnds_ = false;
                  services_.inhibitor->release();
                  rate_ = TransferRate();
                  outcome.set(view_.copying, false);
                  outcome.set(view_.stopping, false);
                  outcome.set(view_.progress, std::nullopt);
                  outcome.set(view_.bytesPerSecond, std::nullopt);
                  outcome.set(view_.secondsLeft, std::nullopt);
                  outcome.set(view_.lastResult, result.result);
                  apply(result.read, false);
                  notifier_->itemsRead(result.summary, view_.items);
                  endJob();
                  if (!automatic && desktop_.showActivity)
                    desktop_.showActivity();
                });
}

void TransferModel::refresh() {
  if (view_.busy || view_.paused || refreshing_)
    return;
  refreshing_ = true;
  worker_->read(view_.automaticallyReconnects, view_.waitMinutes * 60, [this](StatusRead read) {
    Change change(*this);
    refreshing_ = false;
    apply(read, true);
    notifier_->itemsRead(std::nullopt, view_.items);
  });
}

void TransferModel::tick() {
  if (view_.pausedUntil && QDateTime::currentDateTime() >= *view_.pausedUntil)
    resumeTransfers();
  if (view_.automatic)
    run(PassKind::automatic);
  else
    refresh();
}

// ---------------------------------------------------------------- the item in hand

void TransferModel::onActivity(bool active) {
  Change change(*this);
  change.set(view_.copying, active);
  if (active)
    return;
  rate_ = TransferRate();
  change.set(view_.progress, std::nullopt);
  change.set(view_.bytesPerSecond, std::nullopt);
  change.set(view_.secondsLeft, std::nullopt);
  if (std::exchange(releaseWhenItemEnds_, false))
    services_.inhibitor->release();
  readItemsDuringPass();
}

void TransferModel::onProgress(const TransferProgress& progress) {
  rate_.update(progress, TransferRate::Clock::now());
  Change change(*this);
  change.set(view_.progress, progress);
  change.set(view_.bytesPerSecond, rate_.bytesPerSecond());
  change.set(view_.secondsLeft, rate_.secondsLeft());
}

// The list shows each item's end as it comes, not only after the pass.
void TransferModel::readItemsDuringPass() {
  if (!passInHand_)
    return;
  if (readingItems_) {
    itemsAgain_ = true;
    return;
  }
  readingItems_ = true;
  worker_->readItems(view_.waitMinutes * 60, [this](std::optional<std::vector<ItemState>> items) {
    readingItems_ = false;
    // After the pass, its own read is the newer.
    if (items && passInHand_) {
      Change change(*this);
      change.set(view_.items, std::move(*items));
    }
    if (std::exchange(itemsAgain_, false))
      readItemsDuringPass();
  });
}

void TransferModel::stopPassInHand() {
  if (!passInHand_)
    return;
  worker_->stopPass();
  Change change(*this);
  change.set(view_.stopping, true);
}

void TransferModel::stopTransfer() {
  if (!passInHand_ || view_.stopping)
    return;
  stopPassInHand();
}

void TransferModel::pauseTransfers(std::optional<QDateTime> until) {
  Change change(*this);
  change.set(view_.transfersPaused, true);
  change.set(view_.pausedUntil, until);
  change.touched();  // the line reads the clock
  stopPassInHand();
  pauseTimer_->stop();
  if (until) {
    const qint64 left = QDateTime::currentDateTime().msecsTo(*until);
    pauseTimer_->start(static_cast<int>(std::clamp<qint64>(left, 0, 24LL * 3600 * 1000)));
  }
  append(pausedLine(until, QDateTime::currentDateTime()) + QLatin1Char('.'));
}

void TransferModel::resumeTransfers() {
  if (!view_.transfersPaused)
    return;
  Change change(*this);
  change.set(view_.transfersPaused, false);
  change.set(view_.pausedUntil, std::nullopt);
  pauseTimer_->stop();
  append(QStringLiteral("Transfers resumed."));
}

// The machine is about to sleep or shut down: the item in hand stops, and the
// delay lock goes once it has (or with the pass); nothing starts until it is back.
void TransferModel::onGoingDown() {
  goingDown_ = true;
  if (!passInHand_) {
    services_.inhibitor->release();
    return;
  }
  releaseWhenItemEnds_ = view_.copying;
  stopPassInHand();
}

void TransferModel::scheduleTimer() {
  if (quitting_)
    return;
  timer_->stop();
  timer_->setInterval(static_cast<int>(std::llround(view_.checkSeconds * 1000)));
  timer_->start();
}

// ---------------------------------------------------------------- settings

void TransferModel::setAutomatic(bool on) {
  settings_.setValue(setting::automatic.key, on);
  Change change(*this);
  change.set(view_.automatic, on);
}

void TransferModel::setAutomaticallyReconnects(bool on) {
  settings_.setValue(setting::automaticallyReconnects.key, on);
  {
    Change change(*this);
    change.set(view_.automaticallyReconnects, on);
  }
  if (on)
    refresh();
}

void TransferModel::setNotifies(bool on) {
  settings_.setValue(setting::notifications.key, on);
  notifier_->setEnabled(on);
  Change change(*this);
  change.set(view_.notifies, on);
}

void TransferModel::setNotifiesMoves(bool on) {
  settings_.setValue(setting::movedNotifications.key, on);
  notifier_->setTellsMoves(on);
  Change change(*this);
  change.set(view_.notifiesMoves, on);
}

void TransferModel::setMonochromeTrayIcon(bool on) {
  settings_.setValue(setting::monochromeTrayIcon.key, on);
  Change change(*this);
  change.set(view_.monochromeTrayIcon, on);
}

void TransferModel::setRemovesIdenticalRedownloads(bool on) {
  settings_.setValue(setting::removesIdenticalRedownloads.key, on);
  // The engine reads the file at each pass: written now, not when Qt gets to it.
  settings_.sync();
  Change change(*this);
  change.set(view_.removesIdenticalRedownloads, on);
}

void TransferModel::applyTiming(double wait, double interval, std::optional<double> rateLimit) {
  if (!setting::waitMinutes.contains(wait) || !setting::checkSeconds.contains(interval)) {
    message(QStringLiteral("Check these times"),
            QStringLiteral("The wait can be 0 to 10,080 minutes. The check interval can be 5 to "
                           "3,600 seconds."));
    return;
  }
  if (rateLimit && !setting::rateLimit.contains(*rateLimit)) {
    message(QStringLiteral("Check the rate limit"),
            QStringLiteral("The rate limit can be 0 (none) to 100,000 MB/s."));
    return;
  }
  Change change(*this);
  change.set(view_.waitMinutes, wait);
  change.set(view_.checkSeconds, interval);
  settings_.setValue(setting::waitMinutes.key, wait);
  settings_.setValue(setting::checkSeconds.key, interval);
  scheduleTimer();
  append(QStringLiteral("Automatic wait: %1 minutes. Check every %2 seconds.")
             .arg(formatG(wait), formatG(interval)));
  if (rateLimit && *rateLimit != view_.rateLimit) {
    change.set(view_.rateLimit, *rateLimit);
    settings_.setValue(setting::rateLimit.key, *rateLimit);
    worker_->setRateLimit(*rateLimit > 0 ? std::optional<double>(*rateLimit * 1e6) : std::nullopt);
    append(*rateLimit > 0 ? QStringLiteral("Transfers limited to %1 MB/s.").arg(formatG(*rateLimit))
                          : QStringLiteral("Transfers are not limited."));
  }
  emit timingApplied();
}

// ---------------------------------------------------------------- log, alerts, commands

void TransferModel::append(const QString& message) {
  Change change(*this);
  // One line each: a name in the message shows its line breaks as escapes.
  const QString line = timeOfDay() + QStringLiteral("  ") + shownText(message);
  QStringList& lines = view_.activity;
  lines.append(line);
  if (lines.size() > kActivityLines)
    lines.erase(lines.begin(), lines.end() - kActivityLines);
  change.touched();
  emit lineLogged(line);
}

void TransferModel::message(const QString& title, const QString& text) {
  if (desktop_.alert) {
    desktop_.alert(title, text);
  } else {
    // Without a desktop (headless) the alert goes to the log.
    append(title + QStringLiteral(": ") + text);
  }
}

void TransferModel::reconnect() {
  if (quitting_ || !view_.status || !view_.status->destination)
    return;
  std::optional<std::string> url = view_.status->destination->reconnectURL();
  if (!url || !desktop_.openUrl)
    return;
  desktop_.openUrl(QUrl(QString::fromStdString(*url)));
}

void TransferModel::setStartsAtLogin(bool on) {
  LoginItem& item = *services_.loginItem;
  try {
    item.setEnabled(on);
  } catch (const std::exception& error) {
    message(QStringLiteral("Could not change Start at Login"),
            shownText(std::string_view(error.what())));
    return;
  }
  Change change(*this);
  change.set(view_.startsAtLogin, item.enabled());
}

QUrl TransferModel::loginItemsLocation() const {
  return QUrl::fromLocalFile(services_.loginItem->settingsLocation());
}

std::filesystem::path TransferModel::rulesFile() const {
  return larkferry::rulesFile(services_.home);
}

void TransferModel::checkRuleFolder(
    const QString& folder,
    std::function<void(std::optional<NASDestination>, std::optional<QString>)> done) {
  worker_->checkFolder(folder, std::move(done));
}

void TransferModel::rulesChanged() {
  append(QStringLiteral("Rules saved."));
  refresh();
}

void TransferModel::chooseDestination(const QString& folder,
                                      std::function<void(std::optional<QString>)> done) {
  if (view_.paused)
    return;
  beginJob();
  worker_->setDestination(folder, view_.waitMinutes * 60,
                          [this, folder, done](std::optional<QString> failure, StatusRead read) {
                            Change change(*this);
                            if (!failure) {
                              apply(read, false);
                              const QString place =
                                  view_.status && view_.status->destination
                                      ? shownText(view_.status->destination->place())
                                      : folder;
                              append(QStringLiteral("NAS destination: ") + place);
                            }
                            endJob();
                            if (done)
                              done(failure);
                          });
}

// ---------------------------------------------------------------- pauses and the quit

void TransferModel::beginQuit(StopPoint) {
  Change change(*this);
  quitting_ = true;
  change.touched();
  worker_->requestStop();
  timer_->stop();
}

void TransferModel::pauseForUpdate() {
  Change change(*this);
  pausedForUpdate_ = true;
  change.touched();
  timer_->stop();
  append(QStringLiteral("Preparing the app update. Waiting for any current transfer to finish."));
}

void TransferModel::resumeAfterUpdate() {
  if (!pausedForUpdate_)
    return;
  Change change(*this);
  pausedForUpdate_ = false;
  change.touched();
  scheduleTimer();
}

// ---------------------------------------------------------------- system events

void TransferModel::observeSystemEvents() {
  if (observing_)
    return;
  observing_ = true;
  SystemEvents* events = services_.events.get();
  connect(events, &SystemEvents::woke, this, [this] {
    goingDown_ = false;
    refresh();
  });
  connect(events, &SystemEvents::goingDown, this, &TransferModel::onGoingDown);
  connect(services_.conditions.get(), &PowerAndNetwork::changed, this, [this] {
    Change change(*this);
    change.touched();
  });
  services_.conditions->watch();
  connect(events, &SystemEvents::unmounted, this, [this](const QString& mountPoint) {
    if (view_.status && view_.status->destination &&
        QString::fromStdString(view_.status->destination->mountPoint) == mountPoint) {
      refresh();
    }
  });
  events->watch();
}

}  // namespace larkferry
