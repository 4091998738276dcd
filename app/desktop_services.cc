// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/desktop_services.h"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QFile>
#include <QSocketNotifier>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "app/nas_reconnect.h"

namespace larkferry {
namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
// A logind that does not answer must not hold up the main thread for long.
constexpr int kLogindTimeoutMs = 2000;

}  // namespace

// ---------------------------------------------------------------- logind inhibitor

LogindInhibitor::LogindInhibitor() = default;

LogindInhibitor::~LogindInhibitor() {
  release();
}

bool LogindInhibitor::held() const {
  return std::all_of(std::begin(locks_), std::end(locks_),
                     [](const Lock& lock) { return lock.fd >= 0; });
}

void LogindInhibitor::hold(const QString& reason) {
  wanted_ = true;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected())
    return;
  for (Lock& lock : locks_) {
    if (lock.fd >= 0 || lock.asking)
      continue;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, "Inhibit");
    call << lock.what << QStringLiteral("Larkferry") << reason << lock.mode;
    lock.asking = true;
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(call, kLogindTimeoutMs), context_.get());
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, context_.get(),
        [this, &lock](QDBusPendingCallWatcher* answered) {
          answered->deleteLater();
          lock.asking = false;
          const QDBusMessage reply = answered->reply();
          if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return;
          const QDBusUnixFileDescriptor descriptor =
              reply.arguments().first().value<QDBusUnixFileDescriptor>();
          // The lock lasts as long as a duplicate of the descriptor
          // stays open; released meanwhile, it is not kept.
          if (descriptor.isValid() && wanted_)
            lock.fd = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        });
  }
}

void LogindInhibitor::release() {
  wanted_ = false;
  for (Lock& lock : locks_) {
    if (lock.fd < 0)
      continue;
    close(lock.fd);
    lock.fd = -1;
  }
}

// ---------------------------------------------------------------- system events

namespace {

// GVFS's mount tracker on the session bus.
const QString kGvfsTrackerPath = QStringLiteral("/org/gtk/vfs/mounttracker");
const QString kGvfsTracker = QStringLiteral("org.gtk.vfs.MountTracker");

// The FUSE folder in a GVFS mount description (a struct whose first byte
// array is that folder's path, NUL-terminated), or nothing.
QString fuseFolder(const QDBusArgument& mount) {
  QString folder;
  mount.beginStructure();
  while (!mount.atEnd()) {
    if (mount.currentSignature() == QLatin1String("ay")) {
      QByteArray bytes;
      mount >> bytes;
      if (folder.isEmpty()) {
        while (bytes.endsWith('\0'))
          bytes.chop(1);
        folder = QString::fromLocal8Bit(bytes);
      }
    } else {
      mount.asVariant();  // skipped
    }
  }
  mount.endStructure();
  return folder;
}

// GVFS's Unmounted signal, as the share's folder.
class GvfsUnmounts : public QObject {
  Q_OBJECT
 public:
  explicit GvfsUnmounts(std::function<void(const QString&)> unmounted, QObject* parent)
      : QObject(parent), unmounted_(std::move(unmounted)) {}

 public slots:
  void onUnmounted(const QDBusMessage& message) {
    if (message.arguments().isEmpty())
      return;
    const QString folder = fuseFolder(message.arguments().first().value<QDBusArgument>());
    if (!folder.isEmpty())
      unmounted_(folder);
  }

 private:
  std::function<void(const QString&)> unmounted_;
};

}  // namespace

// libmount's monitor and the table it was last diffed against.
struct LinuxSystemEvents::Table {
  libmnt_monitor* monitor = nullptr;
  libmnt_table* known = nullptr;
  QSocketNotifier* notifier = nullptr;

  ~Table() {
    mnt_unref_table(known);
    mnt_unref_monitor(monitor);
  }

  static libmnt_table* read() { return mnt_new_table_from_file("/proc/self/mountinfo"); }
};

LinuxSystemEvents::LinuxSystemEvents(QObject* parent)
    : SystemEvents(parent), table_(std::make_unique<Table>()) {}

LinuxSystemEvents::~LinuxSystemEvents() = default;

void LinuxSystemEvents::watch() {
  if (table_->monitor)
    return;
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    system.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                   this, SLOT(onPrepareForSleep(bool)));
    system.connect(kLogindService, kLogindPath, kLogindManager,
                   QStringLiteral("PrepareForShutdown"), this, SLOT(onPrepareForShutdown(bool)));
  }
  QDBusConnection session = QDBusConnection::sessionBus();
  if (session.isConnected()) {
    gvfs_ = new GvfsUnmounts([this](const QString& folder) { emit unmounted(folder); }, this);
    session.connect(QString(), kGvfsTrackerPath, kGvfsTracker, QStringLiteral("Unmounted"), gvfs_,
                    SLOT(onUnmounted(QDBusMessage)));
  }
  table_->monitor = mnt_new_monitor();
  if (!table_->monitor || mnt_monitor_enable_kernel(table_->monitor, 1) != 0)
    return;
  const int descriptor = mnt_monitor_get_fd(table_->monitor);
  if (descriptor < 0)
    return;
  table_->known = Table::read();
  table_->notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
  connect(table_->notifier, &QSocketNotifier::activated, this, &LinuxSystemEvents::onTableChanged);
}

void LinuxSystemEvents::onPrepareForSleep(bool entering) {
  if (entering)
    emit goingDown();
  else
    emit woke();
}

void LinuxSystemEvents::onPrepareForShutdown(bool entering) {
  if (entering)
    emit goingDown();
  else
    emit woke();
}

void LinuxSystemEvents::onTableChanged() {
  // Drains the monitor's events; the table is then read and compared whole.
  while (mnt_monitor_next_change(table_->monitor, nullptr, nullptr) == 0) {
  }
  libmnt_table* now = Table::read();
  if (!now)
    return;
  if (table_->known) {
    libmnt_tabdiff* diff = mnt_new_tabdiff();
    libmnt_iter* each = mnt_new_iter(MNT_ITER_FORWARD);
    if (diff && each && mnt_diff_tables(diff, table_->known, now) > 0) {
      libmnt_fs* before = nullptr;
      libmnt_fs* after = nullptr;
      int change = 0;
      while (mnt_tabdiff_next_change(diff, each, &before, &after, &change) == 0) {
        if (change == MNT_TABDIFF_UMOUNT && before && mnt_fs_get_target(before))
          emit unmounted(QString::fromLocal8Bit(mnt_fs_get_target(before)));
      }
    }
    mnt_free_iter(each);
    mnt_free_tabdiff(diff);
    mnt_unref_table(table_->known);
  }
  table_->known = now;
}

// ---------------------------------------------------------------- notifications

namespace {

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
// The application's icon and desktop entry, as installed.
const QString kApplicationName = QStringLiteral("larkferry");

QDBusMessage notificationsCall(const QString& method) {
  return QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath, kNotifications,
                                        method);
}

// The notification service's NotificationClosed signal, as the id it closed.
class ClosedNotifications : public QObject {
  Q_OBJECT
 public:
  explicit ClosedNotifications(std::function<void(quint32)> closed, QObject* parent)
      : QObject(parent), closed_(std::move(closed)) {}

 public slots:
  void onClosed(quint32 id, quint32 /*reason*/) { closed_(id); }

 private:
  std::function<void(quint32)> closed_;
};

}  // namespace

FreedesktopNotifier::FreedesktopNotifier() : context_(std::make_unique<QObject>()) {}

FreedesktopNotifier::~FreedesktopNotifier() = default;

void FreedesktopNotifier::notify(const QString& key, const Notice& notice) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return;
  if (!asked_) {
    asked_ = true;
    bus.connect(kNotificationsService, kNotificationsPath, kNotifications,
                QStringLiteral("NotificationClosed"),
                new ClosedNotifications([this](quint32 id) { closed(id); }, context_.get()),
                SLOT(onClosed(quint32, quint32)));
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(notificationsCall(QStringLiteral("GetCapabilities"))), context_.get());
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, context_.get(),
        [this](QDBusPendingCallWatcher* answered) {
          answered->deleteLater();
          const QDBusMessage reply = answered->reply();
          if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            markup_ =
                reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
          }
        });
  }
  Shown& shown = shown_[key];
  shown.withdrawn = false;
  if (shown.asking) {
    shown.next = notice;
    return;
  }
  send(key, notice);
}

void FreedesktopNotifier::send(const QString& key, const Notice& notice) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  Shown& shown = shown_[key];
  shown.asking = true;
  const bool problem = notice.kind == Notice::Kind::problem;
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), kApplicationName);
  hints.insert(QStringLiteral("category"),
               problem ? QStringLiteral("transfer.error") : QStringLiteral("transfer.complete"));
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(problem ? 1 : 0)));
  QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
  call << QStringLiteral("Larkferry") << shown.id << kApplicationName << notice.summary
       << (markup_ ? notice.body.toHtmlEscaped() : notice.body) << QStringList() << hints
       << qint32(-1);
  // Without a notification service the call fails on its own; nothing waits for it.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this, key](QDBusPendingCallWatcher* answered) {
                     answered->deleteLater();
                     const QDBusMessage reply = answered->reply();
                     const auto found = shown_.find(key);
                     if (found == shown_.end())
                       return;
                     Shown& entry = found->second;
                     entry.asking = false;
                     if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                       entry.id = reply.arguments().first().toUInt();
                     if (entry.withdrawn) {
                       withdraw(key);
                     } else if (entry.next) {
                       const Notice next = *std::exchange(entry.next, std::nullopt);
                       send(key, next);
                     }
                   });
}

void FreedesktopNotifier::withdraw(const QString& key) {
  const auto found = shown_.find(key);
  if (found == shown_.end())
    return;
  if (found->second.asking) {
    found->second.withdrawn = true;  // closed once its id is known
    found->second.next.reset();
    return;
  }
  const quint32 id = found->second.id;
  shown_.erase(found);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (id == 0 || !bus.isConnected())
    return;
  QDBusMessage call = notificationsCall(QStringLiteral("CloseNotification"));
  call << id;
  bus.asyncCall(call);
}

void FreedesktopNotifier::closed(quint32 id) {
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->second.id == id) {
      shown_.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------- login item

XdgAutostart::XdgAutostart(std::filesystem::path configHome, QString program)
    : entry_(configHome / "autostart" / "larkferry.desktop"), program_(std::move(program)) {}

bool XdgAutostart::enabled() const {
  QFile file(QString::fromStdString(entry_.string()));
  if (!file.open(QIODevice::ReadOnly))
    return false;
  bool inEntry = false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line.startsWith('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const qsizetype equals = line.indexOf('=');
    if (!inEntry || equals < 0)
      continue;
    const QByteArray key = line.left(equals).trimmed();
    const QByteArray value = line.mid(equals + 1).trimmed();
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return false;
  }
  return true;
}

void XdgAutostart::setEnabled(bool on) {
  std::error_code error;
  if (!on) {
    std::filesystem::remove(entry_, error);
    if (error) {
      throw std::runtime_error("Could not remove " + entry_.string() + ": " + error.message() +
                               ".");
    }
    return;
  }
  std::filesystem::create_directories(entry_.parent_path(), error);
  if (error) {
    throw std::runtime_error("Could not create " + entry_.parent_path().string() + ": " +
                             error.message() + ".");
  }
  // Exec quotes the path as the desktop entry format asks.
  QString exec = program_;
  exec.replace('\\', "\\\\").replace('"', "\\\"").replace('`', "\\`").replace('$', "\\$");
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Larkferry\n"
                           "Comment=Move finished downloads to the NAS, verified\n"
                           "Exec=\"%1\"\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(exec);
  // Written whole beside the entry, then renamed over it. Whoever may change
  // the entry chooses what runs at login: it is 0644 whatever the umask, and
  // made new, never through a link left under the temporary name.
  const std::filesystem::path temporary = entry_.string() + ".new";
  std::filesystem::remove(temporary, error);
  QFile file(QString::fromStdString(temporary.string()));
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ReadGroup | QFileDevice::ReadOther) ||
      file.write(text.toUtf8()) < 0 || !file.flush()) {
    throw std::runtime_error("Could not write " + entry_.string() + ": " +
                             file.errorString().toStdString() + ".");
  }
  file.close();
  std::filesystem::rename(temporary, entry_, error);
  if (error) {
    throw std::runtime_error("Could not write " + entry_.string() + ": " + error.message() + ".");
  }
}

QString XdgAutostart::settingsLocation() const {
  return QString::fromStdString(entry_.string());
}

}  // namespace larkferry

#include "desktop_services.moc"
