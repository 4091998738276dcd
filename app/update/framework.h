// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The software-update framework as AppUpdater sees it: an updater that can be
// started, asked for a check on the user's behalf, tells whether such a check
// is possible now and what it is doing, asks before it installs what it found,
// and reports four moments of an update to its delegate. The delegate may hold
// back the relaunch that ends an installation until it calls the continuation
// it was handed.
//
// FeedUpdater (feed_updater.h) is the real one; tests drive AppUpdater
// with a fake.

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace larkferry {

// One release offered by the feed.
struct UpdateItem {
  QString version;  // "0.2.0"
  QUrl url;         // the signed archive
  qint64 length = 0;
};

// What the updater is doing, as a window shows it: the phase, and one
// sentence for it ("Checking for updates…", "Larkferry 0.1.0 is up to date.",
// "Downloading Larkferry 0.2.0… 42%", the sentence of a failure).
struct UpdateStatus {
  enum class Phase {
    idle,            // nothing to tell; `text` may say who installs updates
    checking,        // a check the user asked for is reading the feed
    upToDate,        // that check found nothing newer
    available,       // a newer version was found and is not being installed
    downloading,     // `percent` of the release has arrived
    readyToInstall,  // downloaded and verified; waits for confirmInstallation()
    installing,      // confirmed: installed once no transfer runs, then relaunched
    failed,          // that check or installation stopped; `text` says why
  };
  Phase phase = Phase::idle;
  QString version;   // the release found, from `available` on
  int percent = -1;  // while downloading: 0 to 100; -1 when not known
  QString text;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// What started an update cycle.
enum class UpdateCheck {
  userInitiated,  // "Check for Updates…": finds, downloads and installs
  background,     // the updater's own schedule: finds and reports
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // The update is installed and the application should relaunch. Return true
  // to hold the relaunch until `relaunch` is called (once, on the main thread);
  // false relaunches at once and `relaunch` is never called.
  virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) = 0;
  // The update was downloaded and verified and is about to be installed.
  virtual void willInstallUpdate(const UpdateItem& item) = 0;
  // The update stopped; nothing was replaced. `description` is one sentence.
  virtual void didAbortWithError(const QString& description) = 0;
  // A cycle ended: nothing found, a version reported, or an update installed
  // (then the process is about to be relaunched). `error` is not examined.
  virtual void didFinishUpdateCycle(UpdateCheck kind, const std::optional<QString>& error) = 0;
};

class UpdateFramework : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~UpdateFramework() override = default;

  // The delegate hears of every update; set once, before startUpdater().
  void setDelegate(UpdaterDelegate* delegate) { delegate_ = delegate; }

  // Begins the updater's own schedule of background checks.
  virtual void startUpdater() = 0;
  // A check on the user's behalf. Does nothing while canCheckForUpdates() is false.
  virtual void checkForUpdates() = 0;
  // False without a feed, and while a cycle is running.
  virtual bool canCheckForUpdates() const = 0;
  // True when a package manager owns the installation: the updater then finds
  // and reports a newer version but never installs it.
  virtual bool managedByPackageManager() const = 0;
  // What the updater is doing now; statusChanged() tells each change.
  virtual UpdateStatus status() const = 0;
  // The answer to `readyToInstall`: true ("Install and Relaunch") installs
  // and relaunches once no transfer runs; false ("Later") drops the download
  // and ends the cycle, the version still `available`. Ignored in any other
  // phase.
  virtual void confirmInstallation(bool install) = 0;
  // The status's sentence ("Larkferry 0.2.0 is available. Install it with
  // the package manager."); empty when nothing to say.
  QString notice() const { return status().text; }

 signals:
  void canCheckForUpdatesChanged(bool canCheck);
  void statusChanged();
  // A step worth a line in the activity log (found, downloading, installed).
  void logMessage(const QString& message);

 protected:
  UpdaterDelegate* delegate() const { return delegate_; }

 private:
  UpdaterDelegate* delegate_ = nullptr;
};

}  // namespace larkferry
