// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Linux services under the model, each behind a small interface that a
// test can replace: idle-sleep inhibition and wake through logind, unmount
// events from the mount table and the GVFS folder, desktop notifications, and
// the XDG autostart entry. Every member is called on the main thread.

#include <QObject>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace larkferry {

// Held while a move runs: the machine does not idle into sleep, and a
// shutdown or a suspend asked meanwhile waits the seconds the item in hand
// takes to stop.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  virtual void hold(const QString& reason) = 0;
  virtual void release() = 0;
  virtual bool held() const = 0;
};

// Two logind locks on the system bus, holding the descriptors it returns:
// Inhibit("idle", …, "block") and Inhibit("shutdown:sleep", …, "delay"). The
// delay lets PrepareForShutdown and PrepareForSleep reach the application
// (SystemEvents::goingDown) before logind goes on, for at most logind's
// InhibitDelayMaxSec (5 s by default) or until released. The calls are
// asynchronous: hold() returns at once and each lock is held once logind
// answers (a release() before that closes the answer's descriptor as it
// arrives). With no system bus, or no logind on it, it silently does nothing.
class LogindInhibitor : public SleepInhibitor {
 public:
  LogindInhibitor();
  ~LogindInhibitor() override;
  void hold(const QString& reason) override;
  void release() override;
  // Both locks are held.
  bool held() const override;

 private:
  struct Lock {
    QString what;
    QString mode;
    int fd = -1;
    bool asking = false;  // a call to logind is in flight
  };
  Lock locks_[2] = {{QStringLiteral("idle"), QStringLiteral("block")},
                    {QStringLiteral("shutdown:sleep"), QStringLiteral("delay")}};
  bool wanted_ = false;  // hold() asked, release() not since
  // The context of the answers' handlers: destroying it drops a late answer.
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

// Sleep, wake and unmounts, delivered on the main thread.
class SystemEvents : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Starts watching; before it, nothing is emitted.
  virtual void watch() = 0;

 signals:
  // The machine is back: from sleep, or a shutdown was called off.
  void woke();
  // The machine is about to sleep or to shut down.
  void goingDown();
  // A mount point (or a GVFS share folder) that was there and is gone.
  void unmounted(const QString& mountPoint);
};

// logind's PrepareForSleep and PrepareForShutdown: true for goingDown, false
// for woke. Unmounts from two sources, both
// events, neither a poll: libmount's monitor of the kernel's mount table
// (each change diffed by libmount against the table before it), and GVFS's
// mount tracker on the session bus, whose Unmounted signal names the share's
// folder below the GVFS folder. Everything runs on the main thread: the
// table is the kernel's own file, read without touching any mount point.
class LinuxSystemEvents : public SystemEvents {
  Q_OBJECT
 public:
  explicit LinuxSystemEvents(QObject* parent = nullptr);
  ~LinuxSystemEvents() override;
  void watch() override;

 private slots:
  void onPrepareForSleep(bool entering);
  void onPrepareForShutdown(bool entering);

 private:
  void onTableChanged();

  struct Table;
  std::unique_ptr<Table> table_;
  QObject* gvfs_ = nullptr;  // the listener to GVFS's mount tracker
};

// One desktop notification: its two texts (plain text), and whether it tells
// of a problem or of work done.
struct Notice {
  enum class Kind { problem, done };
  Kind kind = Kind::problem;
  QString summary;
  QString body;
};

// Desktop notifications, each under a key of the caller's: a notification
// sent again under its key replaces the one shown, and withdraw() closes it.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const QString& key, const Notice& notice) = 0;
  // Closes the notification shown under `key`, if any.
  virtual void withdraw(const QString& key) = 0;
};

// org.freedesktop.Notifications on the session bus, called asynchronously
// (the answer carries the id that replaces or closes it later); nothing
// without a session bus or a notification service. Each notification names
// the application's icon and desktop entry ("larkferry"), a category
// ("transfer.error", "transfer.complete") and an urgency (normal for a
// problem, low for work done). The body is escaped unless the service says it
// takes no markup, so a file name is shown as it is. While the service has
// not yet answered for a key, a newer notification under it waits for that
// answer (its id), so that a key never shows twice. A notification the user
// closed is forgotten: it is neither replaced nor closed again.
class FreedesktopNotifier : public Notifier {
 public:
  FreedesktopNotifier();
  ~FreedesktopNotifier() override;
  void notify(const QString& key, const Notice& notice) override;
  void withdraw(const QString& key) override;

 private:
  void send(const QString& key, const Notice& notice);
  void closed(quint32 id);

  struct Shown {
    quint32 id = 0;              // 0 until the service answered
    bool asking = false;         // a Notify is in flight
    bool withdrawn = false;      // withdrawn before the answer: close it then
    std::optional<Notice> next;  // sent once the answer in flight is in
  };
  std::map<QString, Shown> shown_;
  // Until the service has said otherwise, it is taken to read markup.
  bool markup_ = true;
  bool asked_ = false;
  std::unique_ptr<QObject> context_;  // the answers' handlers live while it does
};

// Whether the application starts at login.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool enabled() const = 0;
  // Throws std::runtime_error carrying the sentence to show.
  virtual void setEnabled(bool on) = 0;
  // The file that says it (what an editor opens when the desktop has no
  // settings for login items).
  virtual QString settingsLocation() const = 0;
};

// The XDG autostart entry (~/.config/autostart/larkferry.desktop): enabled
// while it exists and its [Desktop Entry] group says neither Hidden=true nor
// X-GNOME-Autostart-enabled=false (what the desktops' own settings write to
// turn an entry off without removing it).
class XdgAutostart : public LoginItem {
 public:
  // `configHome` is $XDG_CONFIG_HOME (or ~/.config); `program` the executable to start.
  XdgAutostart(std::filesystem::path configHome, QString program);
  bool enabled() const override;
  void setEnabled(bool on) override;
  QString settingsLocation() const override;
  std::filesystem::path entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  QString program_;
};

}  // namespace larkferry
