#include "app/transfer_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QMetaObject>
#include <QSettings>
#include <QStandardPaths>
#include <QTime>
#include <QTimer>
#include <QtDebug>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "app/desktop_services.h"
#include "app/nas_reconnect.h"
#include "app/visible_text.h"
#include "platform/private_files.h"
#include "records/transfer_failure.h"
#include "records/user_settings.h"

namespace larkferry {
namespace {

const char kEngineUnavailable[] =
    "The transfer engine is unavailable. Reopen the app after resolving the setup error.";
constexpr int kActivityLines = 500;

// One thread that runs the submitted jobs one after the other. Destroying it
// drops the jobs not yet started (all but a last one) and waits for the one
// in hand.
class SerialWorker {
 public:
  SerialWorker() : thread_([this] { loop(); }) {}
  ~SerialWorker() {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_)
        jobs_.clear();
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

  // Drops the jobs not yet started; `job` runs after the one in hand, and is
  // the last one.
  void submitLast(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.clear();
      if (!stopping_)
        jobs_.push_back(std::move(job));
      stopping_ = true;
    }
    wake_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

QString errorText(const std::exception& error) {
  return shownText(std::string_view(error.what()));
}

QString formatG(double value) {
  return QString::asprintf("%g", value);
}

// The local time of day with seconds, in the locale's short form.
QString timeOfDay() {
  const QLocale locale;
  QString format = locale.timeFormat(QLocale::ShortFormat);
  if (!format.contains('s')) {
    const qsizetype minutes = format.indexOf("mm");
    if (minutes >= 0)
      format.insert(minutes + 2, ":ss");
  }
  return locale.toString(QTime::currentTime(), format);
}

// What one status read gives back to the main thread.
struct StatusRead {
  std::optional<TransferStatus> status;
  std::optional<QString> error;
  std::optional<std::vector<ItemState>> items;
};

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

struct TransferModel::State {
  explicit State(ModelServices given)
      : services(std::move(given)),
        settings(privateSettingsFile(services.home), QSettings::IniFormat) {}

  ModelServices services;
  QSettings settings;
  DesktopSeams desktop;

  // Main thread.
  std::optional<TransferStatus> status;
  std::optional<QString> statusError;
  // Engine calls in hand (the start, a pass, a change of NAS folder) and
  // dialogs that hold the model: busy while either is non-zero, so that one
  // holder ending cannot clear what another holds.
  int jobs = 0;
  int dialogHolds = 0;
  bool busy = false;
  bool quitting = false;
  bool copying = false;
  QStringList activity;
  QString lastResult = QStringLiteral("Waiting for the first check");
  bool startsAtLogin = false;
  double waitMinutes = kDefaultWaitMinutes;
  double checkSeconds = kDefaultCheckSeconds;
  bool automatic = true;
  bool automaticallyReconnects = true;
  std::optional<TransferProgress> progress;
  std::vector<ItemState> items;
  QString statusMessage;
  TransferIndicator indicator = TransferIndicator::attention;
  bool refreshing = false;
  bool pausedForUpdate = false;
  bool started = false;
  bool observing = false;
  bool notifies = true;
  std::vector<SettingProblem> settingProblems;  // logged once, at start
  QTimer* timer = nullptr;
  // Conditions already notified, until they clear.
  bool attentionNotified = false;
  bool unavailableNotified = false;
  std::set<std::string> heldNotified;

  // Shared with the worker thread.
  std::atomic<bool> stopRequested{false};
  std::mutex progressMutex;
  std::optional<TransferProgress> pendingProgress;
  bool progressPosted = false;

  // Worker thread only.
  std::unique_ptr<Engine> engine;

  // Last, so that it is destroyed first: the job in hand finishes while
  // everything it uses still exists.
  std::unique_ptr<SerialWorker> worker = std::make_unique<SerialWorker>();

  // Worker thread: the status, a reconnection when asked, and the items.
  StatusRead readStatus(TransferModel* model, bool reconnect, double waitSeconds) {
    StatusRead read;
    try {
      if (!engine)
        throw TransferFailure(kEngineUnavailable);
      TransferStatus fresh = engine->status();
      // No remount once a quit is decided.
      if (reconnect && !stopRequested && services.reconnect->attempt(fresh, services.uptime())) {
        fresh = engine->status();
        if (fresh.connected) {
          model->onMainThread(
              [model] { model->append(QStringLiteral("Reconnected to the NAS.")); });
        }
      }
      read.status = std::move(fresh);
    } catch (const std::exception& error) {
      read.error = errorText(error);
      return read;
    }
    try {
      read.items = engine->items(waitSeconds);
    } catch (const std::exception&) {
      // The items are a view for the windows; the last ones stay shown.
    }
    return read;
  }
};

TransferModel::TransferModel(ModelServices services, QObject* parent) : QObject(parent) {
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
  if (!services.loginItem) {
    QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                   : QStringLiteral("larkferry");
    services.loginItem = std::make_unique<XdgAutostart>(
        userSettingsFile(services.home).parent_path().parent_path(), program);
  }
  state_ = std::make_unique<State>(std::move(services));
  State& s = *state_;

  // The one reading larkferryctl shares; what it could not take as written
  // goes to the log at start.
  SettingsReading reading = readUserSettings(userSettingsFile(s.services.home));
  s.automatic = reading.settings.automatic;
  s.automaticallyReconnects = reading.settings.automaticallyReconnects;
  s.waitMinutes = reading.settings.waitMinutes;
  s.checkSeconds = reading.settings.checkSeconds;
  s.notifies = reading.settings.notifies;
  s.settingProblems = std::move(reading.problems);

  s.timer = new QTimer(this);
  s.timer->setObjectName(QStringLiteral("checkTimer"));
  s.timer->setTimerType(Qt::PreciseTimer);
  connect(s.timer, &QTimer::timeout, this, &TransferModel::tick);

  s.statusMessage = statusMessage();
  s.indicator = indicator();
}

TransferModel::~TransferModel() {
  // The pass in hand leaves its remaining items, and the job in hand
  // finishes before anything it uses goes away; the engine goes on the
  // thread that used it.
  state_->stopRequested = true;
  state_->worker->submitLast([state = state_.get()] { state->engine.reset(); });
  state_->worker.reset();
}

// ---------------------------------------------------------------- properties

const std::optional<TransferStatus>& TransferModel::status() const {
  return state_->status;
}
const std::optional<QString>& TransferModel::statusError() const {
  return state_->statusError;
}
bool TransferModel::busy() const {
  return state_->busy;
}
bool TransferModel::copying() const {
  return state_->copying;
}
const QStringList& TransferModel::activity() const {
  return state_->activity;
}
const QString& TransferModel::lastResult() const {
  return state_->lastResult;
}
bool TransferModel::startsAtLogin() const {
  return state_->startsAtLogin;
}
double TransferModel::waitMinutes() const {
  return state_->waitMinutes;
}
double TransferModel::checkSeconds() const {
  return state_->checkSeconds;
}
bool TransferModel::automatic() const {
  return state_->automatic;
}
bool TransferModel::automaticallyReconnects() const {
  return state_->automaticallyReconnects;
}
const std::optional<TransferProgress>& TransferModel::progress() const {
  return state_->progress;
}
const std::vector<ItemState>& TransferModel::items() const {
  return state_->items;
}
bool TransferModel::pausedForUpdate() const {
  return state_->pausedForUpdate;
}
void TransferModel::setPausedForUpdate(bool paused) {
  state_->pausedForUpdate = paused;
}
bool TransferModel::notifies() const {
  return state_->notifies;
}
bool TransferModel::stopRequested() const {
  return state_->stopRequested.load();
}
void TransferModel::setStopRequested(bool stop) {
  state_->stopRequested = stop;
}
DesktopSeams& TransferModel::desktop() {
  return state_->desktop;
}

void TransferModel::setNotifies(bool on) {
  state_->notifies = on;
  state_->settings.setValue(setting::notifications.key, on);
}

void TransferModel::setAutomatic(bool on) {
  state_->settings.setValue(setting::automatic.key, on);
  if (state_->automatic == on)
    return;
  state_->automatic = on;
  emit automaticChanged();
  derivedChanged();
}

void TransferModel::setAutomaticallyReconnects(bool on) {
  state_->settings.setValue(setting::automaticallyReconnects.key, on);
  if (state_->automaticallyReconnects != on) {
    state_->automaticallyReconnects = on;
    emit automaticallyReconnectsChanged();
    derivedChanged();
  }
  if (on)
    refresh();
}

QString TransferModel::statusMessage() const {
  const State& s = *state_;
  if (s.copying)
    return QStringLiteral("Transferring Downloads…");
  if (s.statusError)
    return *s.statusError;
  if (s.status)
    return QString::fromStdString(s.status->message);
  return QStringLiteral("Checking Downloads…");
}

TransferIndicator TransferModel::indicator() const {
  const State& s = *state_;
  if (s.copying)
    return TransferIndicator::transferring;
  if (s.statusError || !s.status)
    return TransferIndicator::attention;
  if (s.status->connected)
    return TransferIndicator::connected;
  if (s.status->destination)
    return TransferIndicator::disconnected;
  return TransferIndicator::attention;
}

void TransferModel::derivedChanged() {
  State& s = *state_;
  const QString message = statusMessage();
  if (message != s.statusMessage) {
    s.statusMessage = message;
    emit statusMessageChanged();
  }
  const TransferIndicator now = indicator();
  if (now != s.indicator) {
    s.indicator = now;
    emit indicatorChanged();
  }
  emit changed();
}

template <typename T>
void TransferModel::assign(T& field, T value, void (TransferModel::*changedSignal)()) {
  if (field == value)
    return;
  field = std::move(value);
  emit(this->*changedSignal)();
  derivedChanged();
}

void TransferModel::beginJob() {
  ++state_->jobs;
  busyMayHaveChanged();
  if (state_->jobs == 1)
    emit workingChanged(true);
}

void TransferModel::endJob() {
  --state_->jobs;
  busyMayHaveChanged();
  if (state_->jobs == 0)
    emit workingChanged(false);
}

void TransferModel::busyMayHaveChanged() {
  const bool busy = state_->jobs > 0 || state_->dialogHolds > 0;
  if (state_->busy == busy)
    return;
  state_->busy = busy;
  emit busyChanged(busy);
  derivedChanged();
}

void TransferModel::holdForDialog(bool held) {
  state_->dialogHolds += held ? 1 : -1;
  busyMayHaveChanged();
}

bool TransferModel::working() const {
  return state_->jobs > 0;
}

bool TransferModel::quitting() const {
  return state_->quitting;
}

void TransferModel::beginQuit(StopPoint) {
  State& s = *state_;
  s.quitting = true;
  s.stopRequested = true;
  s.timer->stop();
}

void TransferModel::setCopying(bool copying) {
  assign(state_->copying, copying, &TransferModel::copyingChanged);
}

void TransferModel::setLastResult(const QString& text) {
  assign(state_->lastResult, text, &TransferModel::lastResultChanged);
}

void TransferModel::setStartsAtLoginValue(bool on) {
  assign(state_->startsAtLogin, on, &TransferModel::startsAtLoginChanged);
}

void TransferModel::setWaitMinutes(double minutes) {
  assign(state_->waitMinutes, minutes, &TransferModel::waitMinutesChanged);
}

void TransferModel::setCheckSeconds(double seconds) {
  assign(state_->checkSeconds, seconds, &TransferModel::checkSecondsChanged);
}

void TransferModel::setProgress(std::optional<TransferProgress> progress) {
  assign(state_->progress, std::move(progress), &TransferModel::progressChanged);
}

void TransferModel::setItems(std::vector<ItemState> items) {
  assign(state_->items, std::move(items), &TransferModel::itemsChanged);
}

void TransferModel::setStatusError(std::optional<QString> error) {
  assign(state_->statusError, std::move(error), &TransferModel::statusErrorChanged);
}

void TransferModel::onMainThread(std::function<void()> work) {
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// ---------------------------------------------------------------- status

void TransferModel::updateStatus(const TransferStatus& status) {
  State& s = *state_;
  const bool statusDiffers = s.status != status;
  s.status = status;
  if (statusDiffers)
    emit statusChanged();
  setStatusError(std::nullopt);
  if (statusDiffers)
    derivedChanged();
  notifyForStatus();
}

void TransferModel::updateStatus(const QString& error) {
  setStatusError(error);
}

// ---------------------------------------------------------------- start

void TransferModel::start() {
  State& s = *state_;
  if (s.started)
    return;
  s.started = true;
  for (const SettingProblem& problem : s.settingProblems)
    append(QString::fromStdString(problem.sentence()));
  s.settingProblems.clear();
  beginJob();

  const bool reconnect = s.automaticallyReconnects;
  const double waitSeconds = s.waitMinutes * 60;
  State* state = state_.get();
  s.worker->submit([this, state, reconnect, waitSeconds] {
    EngineCallbacks callbacks;
    callbacks.log = [this](const std::string& line) {
      QString text = QString::fromStdString(line);
      onMainThread([this, text] { append(text); });
    };
    // A progress update posted before the end of the item reaches the main
    // thread before that end does, which then clears it.
    callbacks.activity = [this](bool active) {
      onMainThread([this, active] {
        setCopying(active);
        if (!active)
          setProgress(std::nullopt);
      });
    };
    callbacks.progress = [this, state](const TransferProgress& progress) {
      std::lock_guard lock(state->progressMutex);
      state->pendingProgress = progress;
      if (state->progressPosted)
        return;
      // One posted update at a time; it takes the newest figures when it runs.
      state->progressPosted = true;
      onMainThread([this, state] {
        std::optional<TransferProgress> latest;
        {
          std::lock_guard inner(state->progressMutex);
          state->progressPosted = false;
          latest = std::move(state->pendingProgress);
          state->pendingProgress.reset();
        }
        if (latest)
          setProgress(std::move(latest));
      });
    };
    callbacks.stopRequested = [state] { return state->stopRequested.load(); };

    EngineOptions options;
    options.home = state->services.home;
    try {
      state->engine = state->services.openEngine(std::move(options), std::move(callbacks));
    } catch (const std::exception& error) {
      QString text = errorText(error);
      onMainThread([this, text] {
        setStatusError(text);
        endJob();
        setLastResult(text);
        append(text);
      });
      return;
    }
    StatusRead read = state->readStatus(this, reconnect, waitSeconds);
    onMainThread([this, read = std::move(read)] {
      State& main = *state_;
      if (read.error) {
        setStatusError(read.error);
        endJob();
        setLastResult(*read.error);
        append(*read.error);
        return;
      }
      updateStatus(*read.status);
      if (read.items)
        setItems(*read.items);
      setStartsAtLoginValue(main.services.loginItem->enabled());
      endJob();
      // A quit decided while the engine opened: nothing more starts.
      if (main.quitting)
        return;
      scheduleTimer();
      observeWorkspace();
      append(QStringLiteral("Local Downloads stays on this computer. Automatic transfers wait %1 "
                            "minutes; open items are left alone.")
                 .arg(formatG(main.waitMinutes)));
      if (main.automatic)
        run(PassKind::automatic);
    });
  });
}

// ---------------------------------------------------------------- pass and refresh

void TransferModel::run(PassKind kind) {
  State& s = *state_;
  if (s.busy || s.pausedForUpdate || s.quitting)
    return;
  beginJob();
  const double delay = s.waitMinutes * 60;
  const bool reconnect = s.automaticallyReconnects;
  const bool automatic = kind == PassKind::automatic;
  s.services.inhibitor->hold(QStringLiteral("Verified Downloads transfer"));

  State* state = state_.get();
  s.worker->submit([this, state, kind, delay, reconnect, automatic] {
    QString result;
    std::optional<TransferSummary> summary;
    try {
      if (!state->engine)
        throw TransferFailure(kEngineUnavailable);
      summary = state->engine->run(kind, delay);
      result = QString::fromStdString(summary->description());
      if (!automatic || summary->moved != 0 || summary->failed != 0) {
        onMainThread([this, result] { append(result); });
      }
    } catch (const std::exception& error) {
      result = errorText(error);
      onMainThread([this, result] { append(result); });
    }
    StatusRead read = state->readStatus(this, reconnect, delay);
    onMainThread([this, result, summary, automatic, read = std::move(read)] {
      State& main = *state_;
      main.services.inhibitor->release();
      endJob();
      setCopying(false);
      setProgress(std::nullopt);
      setLastResult(result);
      if (read.status) {
        updateStatus(*read.status);
      } else {
        updateStatus(*read.error);
      }
      if (read.items)
        setItems(*read.items);
      notifyForPass(summary);
      if (!automatic && main.desktop.showActivity)
        main.desktop.showActivity();
    });
  });
}

void TransferModel::refresh() {
  State& s = *state_;
  if (s.busy || s.pausedForUpdate || s.quitting || s.refreshing)
    return;
  s.refreshing = true;
  const bool reconnect = s.automaticallyReconnects;
  const double waitSeconds = s.waitMinutes * 60;
  State* state = state_.get();
  s.worker->submit([this, state, reconnect, waitSeconds] {
    StatusRead read = state->readStatus(this, reconnect, waitSeconds);
    onMainThread([this, read = std::move(read)] {
      state_->refreshing = false;
      if (read.status) {
        updateStatus(*read.status);
      } else {
        updateStatus(*read.error);
        setLastResult(*read.error);
      }
      if (read.items)
        setItems(*read.items);
      notifyForPass(std::nullopt);
    });
  });
}

void TransferModel::tick() {
  if (state_->quitting)
    return;
  if (state_->automatic) {
    run(PassKind::automatic);
  } else {
    refresh();
  }
}

void TransferModel::scheduleTimer() {
  if (state_->quitting)
    return;
  QTimer* timer = state_->timer;
  timer->stop();
  timer->setInterval(static_cast<int>(std::llround(state_->checkSeconds * 1000)));
  timer->start();
}

// ---------------------------------------------------------------- log, alerts, commands

void TransferModel::append(const QString& message) {
  QStringList& lines = state_->activity;
  // One line each: a name in the message shows its line breaks as escapes.
  lines.append(timeOfDay() + QStringLiteral("  ") + shownText(message));
  if (lines.size() > kActivityLines)
    lines.erase(lines.begin(), lines.end() - kActivityLines);
  emit activityChanged();
  derivedChanged();
}

void TransferModel::message(const QString& title, const QString& text) {
  if (state_->desktop.alert) {
    state_->desktop.alert(title, text);
  } else {
    // Without a desktop (headless) the alert goes to the log.
    append(title + QStringLiteral(": ") + text);
  }
}

void TransferModel::reconnect() {
  const State& s = *state_;
  if (s.quitting || !s.status || !s.status->destination)
    return;
  std::optional<std::string> url = s.status->destination->reconnectURL();
  if (!url || !s.desktop.openUrl)
    return;
  s.desktop.openUrl(QUrl(QString::fromStdString(*url)));
}

void TransferModel::setStartsAtLogin(bool on) {
  LoginItem& item = *state_->services.loginItem;
  try {
    item.setEnabled(on);
  } catch (const std::exception& error) {
    message(QStringLiteral("Could not change Start at Login"), errorText(error));
    return;
  }
  setStartsAtLoginValue(item.enabled());
}

QUrl TransferModel::loginItemsLocation() const {
  return QUrl::fromLocalFile(state_->services.loginItem->settingsLocation());
}

void TransferModel::pauseForUpdate() {
  state_->pausedForUpdate = true;
  state_->timer->stop();
  append(QStringLiteral("Preparing the app update. Waiting for any current transfer to finish."));
}

void TransferModel::resumeAfterUpdate() {
  if (!state_->pausedForUpdate || state_->quitting)
    return;
  state_->pausedForUpdate = false;
  scheduleTimer();
}

void TransferModel::applyTiming(double wait, double interval) {
  const bool accepted =
      setting::waitMinutes.contains(wait) && setting::checkSeconds.contains(interval);
  if (!accepted) {
    message(QStringLiteral("Check these times"),
            QStringLiteral("The wait can be 0 to 10,080 minutes. The check interval can be 5 to "
                           "3,600 seconds."));
    return;
  }
  setWaitMinutes(wait);
  setCheckSeconds(interval);
  state_->settings.setValue(setting::waitMinutes.key, wait);
  state_->settings.setValue(setting::checkSeconds.key, interval);
  scheduleTimer();
  emit timingApplied();
  append(QStringLiteral("Automatic wait: %1 minutes. Check every %2 seconds.")
             .arg(formatG(wait), formatG(interval)));
}

void TransferModel::chooseDestination(const QString& folder,
                                      std::function<void(std::optional<QString>)> done) {
  State& s = *state_;
  if (s.pausedForUpdate || s.quitting)
    return;
  beginJob();
  const double waitSeconds = s.waitMinutes * 60;
  State* state = state_.get();
  s.worker->submit([this, state, folder, done, waitSeconds] {
    std::optional<QString> failure;
    StatusRead read;
    try {
      if (!state->engine)
        throw TransferFailure("The transfer engine is unavailable.");
      state->engine->setDestination(folder.toStdString());
    } catch (const std::exception& error) {
      failure = errorText(error);
    }
    if (!failure)
      read = state->readStatus(this, false, waitSeconds);
    onMainThread([this, folder, done, failure, read = std::move(read)] {
      if (failure) {
        endJob();
        if (done)
          done(failure);
        return;
      }
      if (read.status) {
        updateStatus(*read.status);
      } else {
        updateStatus(*read.error);
      }
      if (read.items)
        setItems(*read.items);
      endJob();
      append(QStringLiteral("NAS destination: ") + folder);
      if (done)
        done(std::nullopt);
    });
  });
}

// ---------------------------------------------------------------- system events

void TransferModel::observeWorkspace() {
  State& s = *state_;
  if (s.observing)
    return;
  s.observing = true;
  SystemEvents* events = s.services.events.get();
  connect(events, &SystemEvents::woke, this, &TransferModel::refresh);
  connect(events, &SystemEvents::unmounted, this, [this](const QString& mountPoint) {
    const State& now = *state_;
    if (now.status && now.status->destination &&
        QString::fromStdString(now.status->destination->mountPoint) == mountPoint) {
      refresh();
    }
  });
  events->watch();
}

// ---------------------------------------------------------------- notifications

void TransferModel::notifyForStatus() {
  State& s = *state_;
  const bool unavailable = s.status && !s.status->connected && s.status->destination;
  if (!unavailable) {
    s.unavailableNotified = false;
    return;
  }
  if (s.unavailableNotified)
    return;
  s.unavailableNotified = true;
  if (s.notifies) {
    s.services.notifier->notify(QStringLiteral("NAS unavailable"),
                                QString::fromStdString(s.status->message));
  }
}

void TransferModel::notifyForPass(const std::optional<TransferSummary>& summary) {
  State& s = *state_;
  if (summary) {
    if (summary->failed == 0) {
      s.attentionNotified = false;
    } else if (!s.attentionNotified) {
      s.attentionNotified = true;
      if (s.notifies) {
        s.services.notifier->notify(
            QStringLiteral("Downloads need attention"),
            summary->failed == 1
                ? QStringLiteral("1 item stayed in Downloads. The activity window says why.")
                : QStringLiteral("%1 items stayed in Downloads. The activity window says why.")
                      .arg(summary->failed));
      }
    }
  }
  // An item whose move stopped after it went into its holding folder.
  std::set<std::string> held;
  for (const ItemState& item : s.items) {
    if (item.kind == ItemState::Kind::inTransfer && item.phase == Phase::holding)
      held.insert(item.name);
  }
  for (const std::string& name : held) {
    if (s.heldNotified.contains(name) || !s.notifies)
      continue;
    s.services.notifier->notify(
        QStringLiteral("A download is held"),
        QStringLiteral(
            "%1 is kept in a hidden holding folder in Downloads until its move finishes.")
            .arg(shownText(name)));
  }
  s.heldNotified = std::move(held);
}

}  // namespace larkferry
