#include "app/desktop_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QFile>
#include <QVariantMap>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/nas_reconnect.h"

namespace larkferry {
namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
// A logind that does not answer must not hold up the main thread for long.
constexpr int kLogindTimeoutMs = 2000;

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescapeMountinfo(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- logind inhibitor

LogindInhibitor::LogindInhibitor() = default;

LogindInhibitor::~LogindInhibitor() {
  release();
}

void LogindInhibitor::hold(const QString& reason) {
  wanted_ = true;
  if (fd_ >= 0 || asking_)
    return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected())
    return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, "Inhibit");
  call << QStringLiteral("idle:sleep") << QStringLiteral("Larkferry") << reason
       << QStringLiteral("block");
  asking_ = true;
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(call, kLogindTimeoutMs), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this](QDBusPendingCallWatcher* answered) {
                     answered->deleteLater();
                     asking_ = false;
                     const QDBusMessage reply = answered->reply();
                     if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                       return;
                     const QDBusUnixFileDescriptor descriptor =
                         reply.arguments().first().value<QDBusUnixFileDescriptor>();
                     // The lock lasts as long as a duplicate of the descriptor
                     // stays open; released meanwhile, it is not kept.
                     if (descriptor.isValid() && wanted_)
                       fd_ = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                   });
}

void LogindInhibitor::release() {
  wanted_ = false;
  if (fd_ < 0)
    return;
  close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- system events

LinuxSystemEvents::LinuxSystemEvents(std::filesystem::path mountinfo,
                                     std::filesystem::path shareFolder, QObject* parent)
    : SystemEvents(parent),
      mountinfo_(std::move(mountinfo)),
      shareFolder_(shareFolder.empty() ? std::filesystem::path(gvfsFolder())
                                       : std::move(shareFolder)) {}

LinuxSystemEvents::~LinuxSystemEvents() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable())
    thread_.join();
  if (wakeFd_ >= 0)
    close(wakeFd_);
}

void LinuxSystemEvents::watch() {
  if (thread_.joinable())
    return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected()) {
    bus.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                this, SLOT(onPrepareForSleep(bool)));
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { loop(); });
}

void LinuxSystemEvents::onPrepareForSleep(bool entering) {
  if (!entering)
    emit woke();
}

std::set<std::string> LinuxSystemEvents::mountPoints() const {
  std::set<std::string> points;
  std::ifstream table(mountinfo_);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point)
      points.insert(unescapeMountinfo(point));
  }
  if (DIR* folder = opendir(shareFolder_.c_str())) {
    while (dirent* entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        points.insert((shareFolder_ / name).string());
    }
    closedir(folder);
  }
  return points;
}

void LinuxSystemEvents::loop() {
  int table = open(mountinfo_.c_str(), O_RDONLY | O_CLOEXEC);
  std::set<std::string> known = mountPoints();
  while (!stopping_) {
    pollfd entries[2] = {{table, POLLPRI, 0}, {wakeFd_, POLLIN, 0}};
    // The GVFS folder sends no event of its own: it is looked at every second.
    int ready = poll(entries, 2, 1000);
    if (stopping_)
      break;
    if (ready < 0 && errno != EINTR)
      break;
    if (table >= 0 && (entries[0].revents & (POLLPRI | POLLERR))) {
      // Reading the table again re-arms the change event.
      lseek(table, 0, SEEK_SET);
      char buffer[4096];
      while (read(table, buffer, sizeof buffer) > 0) {
      }
    }
    std::set<std::string> now = mountPoints();
    for (const std::string& point : known) {
      if (!now.contains(point)) {
        QString gone = QString::fromStdString(point);
        QMetaObject::invokeMethod(
            this, [this, gone] { emit unmounted(gone); }, Qt::QueuedConnection);
      }
    }
    known = std::move(now);
  }
  if (table >= 0)
    close(table);
}

// ---------------------------------------------------------------- notifications

namespace {

QDBusMessage notificationsCall(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                        QStringLiteral("/org/freedesktop/Notifications"),
                                        QStringLiteral("org.freedesktop.Notifications"), method);
}

}  // namespace

FreedesktopNotifier::FreedesktopNotifier() : context_(std::make_unique<QObject>()) {}

FreedesktopNotifier::~FreedesktopNotifier() = default;

void FreedesktopNotifier::notify(const QString& key, const QString& summary, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return;
  Shown& shown = shown_[key];
  shown.withdrawn = false;
  QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
  call << QStringLiteral("Larkferry") << shown.id << QString() << summary << body << QStringList()
       << QVariantMap() << qint32(-1);
  // Without a notification service the call fails on its own; nothing waits for it.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this, key](QDBusPendingCallWatcher* answered) {
                     answered->deleteLater();
                     const QDBusMessage reply = answered->reply();
                     const auto found = shown_.find(key);
                     if (found == shown_.end() || reply.type() != QDBusMessage::ReplyMessage ||
                         reply.arguments().isEmpty())
                       return;
                     found->second.id = reply.arguments().first().toUInt();
                     if (found->second.withdrawn)
                       withdraw(key);
                   });
}

void FreedesktopNotifier::withdraw(const QString& key) {
  const auto found = shown_.find(key);
  if (found == shown_.end())
    return;
  if (found->second.id == 0) {
    found->second.withdrawn = true;  // closed once its id is known
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage call = notificationsCall(QStringLiteral("CloseNotification"));
  call << found->second.id;
  shown_.erase(found);
  if (bus.isConnected())
    bus.asyncCall(call);
}

// ---------------------------------------------------------------- login item

XdgAutostart::XdgAutostart(std::filesystem::path configHome, QString program)
    : entry_(configHome / "autostart" / "larkferry.desktop"), program_(std::move(program)) {}

bool XdgAutostart::enabled() const {
  QFile file(QString::fromStdString(entry_.string()));
  if (!file.open(QIODevice::ReadOnly))
    return false;
  while (!file.atEnd()) {
    QByteArray line = file.readLine().trimmed();
    if (line.startsWith("Hidden=") && line.mid(7).trimmed() == "true")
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
  return QString::fromStdString(entry_.parent_path().string());
}

}  // namespace larkferry
