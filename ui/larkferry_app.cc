// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/larkferry_app.h"

#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/login_items.h"
#include "app/network_places.h"
#include "app/visible_text.h"
#include "ui/dialogs.h"
#include "ui/icon_painter.h"

namespace larkferry::ui {
namespace {

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

// `ask()` on a thread of its own: nothing when no answer comes within
// `patience` (a share that does not answer; the thread ends whenever the
// share does).
template <typename Answer>
std::optional<Answer> answerWithin(std::chrono::milliseconds patience,
                                   std::function<Answer()> ask) {
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answered = answer->get_future();
  std::thread([answer, ask = std::move(ask)] { answer->set_value(ask()); }).detach();
  if (answered.wait_for(patience) != std::future_status::ready)
    return std::nullopt;
  return answered.get();
}

constexpr std::chrono::milliseconds kPatience{300};

// Whether `folder` is a folder, asked with patience.
std::optional<bool> folderWithin(const QString& folder, std::chrono::milliseconds patience) {
  return answerWithin<bool>(patience, [path = folder.toStdString()] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  });
}

// Where the folder chooser opens: the NAS folder the last status found
// connected, else the folder where GVFS mounts shares, else /media. Each is
// looked at off the main thread and passed over when it does not answer at
// once: the chooser itself reads its start folder on the main thread.
QString chooserStart(const ViewState& state) {
  QStringList candidates;
  if (state.status && state.status->connected && state.status->destination)
    candidates << text(state.status->destination->path);
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty())
    candidates << runtime + QStringLiteral("/gvfs");
  candidates << QStringLiteral("/media");
  for (const QString& folder : candidates) {
    if (folderWithin(folder, kPatience) == true)
      return folder;
  }
  return QDir::homePath();
}

// The folder the engine watches, as the last status gave it (XDG_DOWNLOAD_DIR
// when it names a folder in the home); before the first status, Qt's reading
// of the same setting.
QString downloadsFolder(const ViewState& state) {
  return state.status && !state.status->downloads.empty()
             ? QString::fromStdString(state.status->downloads.string())
             : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

}  // namespace

QString helpTitle() {
  return QStringLiteral("Keep Downloads local. Store completed files on your NAS.");
}

QString helpText() {
  return QStringList{
      QStringLiteral("Automatic Transfers waits for the time you choose in Settings → Transfer "
                     "Timing. The default is one hour, checked every 15 seconds. Open items and "
                     "unfinished downloads are left alone. Restarting the app preserves the wait "
                     "time."),
      QStringLiteral("Move Downloads Now skips your configured wait, while retaining completion, "
                     "open-item and verification checks."),
      QStringLiteral("Files and folders are copied to your chosen NAS folder and verified before "
                     "local cleanup. Name conflicts receive numbered filenames. If the NAS is "
                     "unavailable or a check fails, local contents are retained for retry. There "
                     "are no local backup copies after a successful transfer."),
      QStringLiteral("Automatically Reconnect NAS is on by default. If the system needs you to "
                     "sign in again, use Reconnect NAS in the menu."),
      QStringLiteral("The tray icon is a green drive with a wireless mark when the NAS is "
                     "connected, and a green arrow during transfers. A yellow warning triangle "
                     "means checking, setup needed, or a status check failed. A red cross means "
                     "the configured NAS is unavailable. Two grey bars mean transfers are "
                     "paused. This app runs only while it is open; enable Start at Login if "
                     "desired."),
  }
      .join(QStringLiteral("\n\n"));
}

LarkferryApp::LarkferryApp(TransferModel& model, UpdaterSeams updater, QObject* parent)
    : QObject(parent),
      model_(model),
      updater_(std::move(updater)),
      actions_(new Actions(this)),
      menu_(std::make_unique<QMenu>()),
      tray_(new QSystemTrayIcon(this)) {
  menu_->setObjectName(QStringLiteral("trayMenu"));
  menu_->setTitle(QStringLiteral("Larkferry"));
  buildMenu(*menu_, *actions_, true);
  tray_->setContextMenu(menu_.get());
  // Given to a StatusNotifierItem host, the menu is a platform menu that Qt
  // exports over com.canonical.dbusmenu, and the host draws it.
  actions_->setExportedMenu(menu_->platformMenu() != nullptr);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // A click on the icon opens the menu, as a right click does.
    if (why == QSystemTrayIcon::Trigger)
      menu_->popup(QCursor::pos());
  });

  rule_ = new QuitRule(
      QuitSeams{
          .circumstances = [this] { return quitCircumstances(); },
          .finishWhenIdle =
              [this](std::function<void()> action) {
                if (updater_.finishWhenIdle)
                  updater_.finishWhenIdle(std::move(action));
              },
          .whenIdle = [this](std::function<void()> action) { whenIdle(std::move(action)); },
          .stop = [this](StopPoint point) { model_.beginQuit(point); },
          .log = [this](const QString& line) { model_.append(line); },
          .ask = [](const QString& title, const QString& body, const QString& stop,
                    const QString& keep) { return MessageBox::confirm(title, body, stop, keep); },
          .quit = [this] { quitNow(); },
          .quitAtOnce = {},
      },
      this);

  connectActions();
  connect(&model_, &TransferModel::viewChanged, this, &LarkferryApp::update);

  // The items' countdowns move on between status reads.
  auto* clock = new QTimer(this);
  clock->setInterval(20'000);
  connect(clock, &QTimer::timeout, this, [this] {
    if (activity_ && activity_->isVisible())
      activity_->render(state_, Instant::now());
  });
  clock->start();
  update();
}

LarkferryApp::~LarkferryApp() {
  tray_->setContextMenu(nullptr);
  delete activity_;
  delete timing_;
  delete rules_;
}

void LarkferryApp::connectActions() {
  Actions& a = *actions_;
  connect(a.automatic, &QAction::triggered, this, [this](bool on) {
    model_.setAutomatic(on);
    update();
  });
  connect(a.moveNow, &QAction::triggered, this, &LarkferryApp::moveNow);
  connect(a.stopTransfer, &QAction::triggered, this, [this] { model_.stopTransfer(); });
  for (const auto& [action, length] : {std::pair{a.pauseHour, PauseLength::hour},
                                       std::pair{a.pauseTomorrow, PauseLength::untilTomorrow},
                                       std::pair{a.pauseUntilResumed, PauseLength::untilResumed}}) {
    connect(action, &QAction::triggered, this, [this, length = length] {
      model_.pauseTransfers(pauseEnd(length, QDateTime::currentDateTime()));
    });
  }
  connect(a.resume, &QAction::triggered, this, [this] { model_.resumeTransfers(); });
  connect(a.openLocal, &QAction::triggered, this, &LarkferryApp::openLocal);
  connect(a.openNAS, &QAction::triggered, this, &LarkferryApp::openNAS);
  connect(a.reconnect, &QAction::triggered, this, [this] { model_.reconnect(); });
  connect(a.automaticallyReconnects, &QAction::triggered, this, [this](bool on) {
    model_.setAutomaticallyReconnects(on);
    update();
  });
  connect(a.timing, &QAction::triggered, this, &LarkferryApp::showSettings);
  connect(a.chooseFolder, &QAction::triggered, this, &LarkferryApp::chooseDestination);
  connect(a.rules, &QAction::triggered, this, &LarkferryApp::showRules);
  connect(a.startAtLogin, &QAction::triggered, this, [this](bool on) {
    // The model decides what is stored; the checkmark shows what it decided.
    model_.setStartsAtLogin(on);
    update();
  });
  connect(a.loginItems, &QAction::triggered, this, &LarkferryApp::openLoginItems);
  connect(a.notifyProblems, &QAction::triggered, this, [this](bool on) {
    model_.setNotifies(on);
    update();
  });
  connect(a.notifyMoves, &QAction::triggered, this, [this](bool on) {
    model_.setNotifiesMoves(on);
    update();
  });
  connect(a.monochromeIcon, &QAction::triggered, this, [this](bool on) {
    model_.setMonochromeTrayIcon(on);
    update();
  });
  connect(a.activity, &QAction::triggered, this, &LarkferryApp::showActivity);
  connect(a.help, &QAction::triggered, this, &LarkferryApp::help);
  connect(a.checkForUpdates, &QAction::triggered, this, [this] {
    if (updater_.check)
      updater_.check();
  });
  connect(a.quit, &QAction::triggered, this, [this] { requestQuit(QuitSource::menu); });
  connect(a.refresh, &QAction::triggered, this, [this] { model_.refresh(); });
  connect(a.copyLog, &QAction::triggered, this, &LarkferryApp::copyLog);
}

void LarkferryApp::install() {
  DesktopSeams& desktop = model_.desktop();
  desktop.alert = [](const QString& title, const QString& body) { MessageBox::alert(title, body); };
  desktop.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  desktop.showActivity = [this] { showActivity(); };
  qApp->installEventFilter(this);
  // As Qt decides between the two kinds of tray, once: a StatusNotifierItem
  // host when a watcher is on the session bus as the icon is shown.
  const QDBusConnection bus = QDBusConnection::sessionBus();
  trayTakesNames_ =
      bus.isConnected() && bus.interface() &&
      bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"));
  trayIcon_.clear();
  update();
  tray_->show();
  installed_ = true;
  update();
}

// Without a tray the window is the application's only face, but a window at
// every login is a nuisance: it opens by itself when the user has something
// to do (the first run, a NAS folder setting to make again, a status that
// cannot be read, an item that needs attention), once each time that starts.
bool LarkferryApp::needsUser(const ViewState& state) {
  if (state.statusError)
    return true;
  if (!state.status)
    return false;
  if (!state.status->destination)
    return true;
  return std::any_of(state.items.begin(), state.items.end(),
                     [](const ItemState& item) { return item.kind == ItemState::Kind::refused; });
}

// The theme's icon by name, else the drawn one. A symbolic icon goes by name
// only to a StatusNotifierItem host, which tints it to its own text colour;
// an XEmbed tray shows pixels as they are, so there it is drawn in the
// palette's text colour.
QIcon LarkferryApp::trayIconFor(TransferIndicator indicator, IconStyle style) const {
  const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
  if (style == IconStyle::symbolic && !trayTakesNames_)
    return indicatorIcon(indicator, style, ink);
  return themedIndicatorIcon(indicator, style, ink);
}

QString LarkferryApp::trayToolTip() const {
  QString tip = QStringLiteral("Larkferry — ") + state_.statusMessage;
  if (const QString item = progressSummary(state_); !item.isEmpty())
    tip += QLatin1Char('\n') + item;
  return tip;
}

void LarkferryApp::update() {
  state_ = ViewState{model_.view(), updater_.canCheck && updater_.canCheck()};
  actions_->apply(state_);
  const IconStyle style = state_.monochromeTrayIcon ? IconStyle::symbolic : IconStyle::colour;
  const QString icon = indicatorIconName(state_.indicator, style);
  if (trayIcon_ != icon) {
    trayIcon_ = icon;
    tray_->setIcon(trayIconFor(state_.indicator, style));
  }
  if (tray_->toolTip() != trayToolTip())
    tray_->setToolTip(trayToolTip());
  menu_->setAccessibleName(trayToolTip());
  if (activity_)
    activity_->render(state_, Instant::now());
  const bool needed = needsUser(state_);
  if (installed_ && needed && !shownForUser_ && !QSystemTrayIcon::isSystemTrayAvailable())
    showActivity();
  shownForUser_ = needed && installed_;
  // The rules' matches follow the items of Downloads as the status reads
  // find them, not every change of the view.
  std::vector<std::string> names;
  for (const ItemState& item : state_.items)
    names.push_back(item.name);
  if (names != itemNames_) {
    itemNames_ = std::move(names);
    if (rules_)
      rules_->refreshMatches();
  }
  emit viewUpdated();
}

void LarkferryApp::showActivity() {
  // Created on first use and then kept. The constructor rendered an empty default state, so the
  // current one is rendered before the window appears.
  if (!activity_) {
    activity_ = new ActivityWindow(*actions_);
    activity_->render(state_, Instant::now());
    // Centred once; after that it keeps the size and place the user gave it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      // The available area leaves out desktop panels. With 1920 by 1040 pixels free from the top
      // left corner, a 740 by 570 window goes to 590, 235.
      QRect frame = activity_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      activity_->move(frame.topLeft());
    }
  }
  activity_->show();
  activity_->raise();
  activity_->activateWindow();
}

void LarkferryApp::showSettings() {
  auto* window = new TimingWindow(model_.waitMinutes(), model_.checkSeconds(), model_.rateLimit());
  connect(window, &TimingWindow::saveRequested, this,
          [this](double wait, double interval, double rateLimit) {
            model_.applyTiming(wait, interval, rateLimit);
          });
  // A timing the model stored closes the latest window; a refused one leaves
  // it open with its texts.
  connect(&model_, &TransferModel::timingApplied, window, [this] {
    if (timing_)
      timing_->close();
  });
  timing_ = window;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  window->show();
  window->raise();
  window->activateWindow();
}

void LarkferryApp::moveNow() {
  if (model_.busy() || model_.view().paused)
    return;
  const QString moves = QStringLiteral(
      "This skips the configured wait time. Items must still be closed and finished "
      "downloading. Each item is copied and verified on the NAS before its local copy is "
      "removed. Existing NAS files are not overwritten.");
  // Paused, the same question resumes the transfers first.
  const bool paused = model_.view().transfersPaused;
  model_.holdForDialog(true);
  const bool move =
      paused ? MessageBox::confirm(
                   QStringLiteral("Resume transfers and move completed downloads now?"),
                   pausedLine(model_.view().pausedUntil, QDateTime::currentDateTime()) +
                       QStringLiteral(". Moving now resumes transfers. ") + moves,
                   QStringLiteral("Resume and Move Now"))
             : MessageBox::confirm(QStringLiteral("Move completed downloads to your NAS now?"),
                                   moves, QStringLiteral("Move Downloads Now"));
  model_.holdForDialog(false);
  if (!move || rule_->quitting())
    return;
  if (paused)
    model_.resumeTransfers();
  model_.run(PassKind::now);
}

void LarkferryApp::chooseDestination() {
  if (model_.view().paused)
    return;
  QString message = QStringLiteral(
      "Select a folder on a mounted network share. Files will be copied and "
      "verified here before their local copies are removed.");
  if (state_.status && state_.status->destination) {
    message += QStringLiteral("\nThe NAS folder now: %1")
                   .arg(shownText(state_.status->destination->place()));
  }
  // The shares are read from the mount table and the GVFS folder's listing,
  // neither of which waits on a server; still, the listing is a FUSE call.
  const std::vector<NetworkPlace> places = answerWithin<std::vector<NetworkPlace>>(kPatience, [] {
                                             return networkPlaces();
                                           }).value_or(std::vector<NetworkPlace>{});
  const std::optional<QString> folder = FolderDialog::chooseFolder(
      QStringLiteral("Choose your NAS Downloads folder"), message, chooserStart(state_), places);
  if (!folder || folder->isEmpty() || rule_->quitting())
    return;
  // The model holds busy while it stores the folder and reads the status,
  // and logs the folder on success.
  model_.chooseDestination(*folder, [](std::optional<QString> error) {
    if (error)
      MessageBox::alert(QStringLiteral("Could not select this NAS folder"), *error);
  });
}

void LarkferryApp::showRules() {
  if (!rules_) {
    RulesWindowSeams seams{
        .entries = [this] { return downloadsEntries(downloadsFolder(state_).toStdString()); },
        .checkFolder =
            [this](
                const QString& folder,
                std::function<void(std::optional<NASDestination>, std::optional<QString>)> done) {
              model_.checkRuleFolder(folder, std::move(done));
            },
        .chooserStart = [this] { return chooserStart(state_); },
        .removesIdenticalRedownloads = [this] { return model_.view().removesIdenticalRedownloads; },
        .setRemovesIdenticalRedownloads =
            [this](bool on) { model_.setRemovesIdenticalRedownloads(on); },
    };
    rules_ = new RulesWindow(model_.rulesFile(), std::move(seams));
    rules_->setAttribute(Qt::WA_DeleteOnClose);
    connect(rules_, &RulesWindow::saved, this, [this] { model_.rulesChanged(); });
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = rules_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      rules_->move(frame.topLeft());
    }
  } else {
    rules_->reload();
  }
  rules_->show();
  rules_->raise();
  rules_->activateWindow();
}

void LarkferryApp::help() {
  MessageBox::alert(helpTitle(), helpText());
}

void LarkferryApp::openLocal() {
  QDesktopServices::openUrl(QUrl::fromLocalFile(downloadsFolder(state_)));
}

void LarkferryApp::openNAS() {
  if (!state_.status || !state_.status->destination)
    return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(text(state_.status->destination->path)));
}

// The desktop's settings for login items where it has them; else the entry
// in a text editor; else a sentence that says where the entry is.
void LarkferryApp::openLoginItems() {
  const QString entry = model_.loginItemsLocation().toLocalFile();
  const bool exists = QFileInfo::exists(entry);
  const std::optional<LoginItemsCommand> command = loginItemsCommand(
      qEnvironmentVariable("XDG_CURRENT_DESKTOP"), entry, exists,
      [](const QString& program) { return QStandardPaths::findExecutable(program); });
  if (command && QProcess::startDetached(command->program, command->arguments))
    return;
  if (exists) {
    MessageBox::alert(QStringLiteral("Larkferry starts at login"),
                      QStringLiteral("Its login item is %1. Turn Start at Login off in Settings to "
                                     "remove it.")
                          .arg(entry));
  } else {
    MessageBox::alert(QStringLiteral("Larkferry does not start at login"),
                      QStringLiteral("Turn Start at Login on in Settings to start it at every "
                                     "login."));
  }
}

void LarkferryApp::copyLog() {
  QGuiApplication::clipboard()->setText(clipboardText(model_.activity()));
}

QuitStep LarkferryApp::requestQuit(QuitSource source) {
  return rule_->request(source);
}

QuitCircumstances LarkferryApp::quitCircumstances() const {
  return QuitCircumstances{
      .working = model_.working(),
      .transferring = model_.copying(),
      .installing = updater_.installing && updater_.installing(),
  };
}

// Runs `action` once no engine call is in hand (an open dialog does not count).
void LarkferryApp::whenIdle(std::function<void()> action) {
  if (!model_.working()) {
    QTimer::singleShot(0, this, std::move(action));
    return;
  }
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(&model_, &TransferModel::workingChanged, this,
                        [connection, action = std::move(action)](bool working) {
                          if (working)
                            return;
                          QObject::disconnect(*connection);
                          action();
                        });
}

void LarkferryApp::quitNow() {
  MessageBox::dismissAll();
  if (timing_)
    timing_->close();
  if (rules_)
    rules_->close();
  if (quitAction_) {
    quitAction_();
    return;
  }
  QCoreApplication::exit(0);
}

bool LarkferryApp::eventFilter(QObject* watched, QEvent* event) {
  // The platform's request to quit (the session ending, a quit from outside)
  // goes through the guard like every other.
  if (watched == qApp && event->type() == QEvent::Quit) {
    requestQuit(QuitSource::session);
    // Reporting the event as handled keeps Qt from ending the loop at once. The guard decides when
    // quitNow() does that.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace larkferry::ui
