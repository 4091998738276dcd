// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// FeedUpdater: the update framework of this program. It reads a JSON feed
// (release.h), and when the feed offers a newer version:
//   - on its own schedule, or when a package manager owns the installation,
//     it only reports the version (log line and notice);
//   - on a check the user asked for, it downloads the archive with progress,
//     checks its length and its Ed25519 signature against the key built in,
//     unpacks it beside the installation and checks what it holds, then waits
//     for the user's answer (confirmInstallation). On "Install and Relaunch"
//     it tells the delegate it will install and asks whether to postpone the
//     relaunch; on "Later" the download goes and the cycle ends.
//     The installation is swapped in (installation.h) only when the
//     relaunch goes ahead, and the program is then started again.
// Anything refused (a feed that is not JSON, a bad signature, a short
// download, a downgrade, a folder that is not ours) ends in
// didAbortWithError with one sentence, and the installation is untouched.

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "app/update/framework.h"
#include "app/update/installation.h"
#include "app/update/release.h"

class QFile;
class QNetworkReply;

namespace larkferry {

struct FeedUpdaterConfiguration {
  QUrl feedUrl;            // empty: no updates, no checks
  QByteArray publicKey;    // 32 raw bytes; empty: nothing can be verified
  QString currentVersion;  // "0.1.0"
  QString executablePath;  // the running program, ROOT/bin/larkferry
  QStringList relaunchArguments;
  qint64 waitForPid = 0;       // the relaunch starts when this process has gone
  std::function<void()> quit;  // ends this process once the relaunch is arranged
  std::chrono::milliseconds firstCheck = std::chrono::minutes(1);
  std::chrono::milliseconds checkInterval = std::chrono::hours(24);
};

// The feed named by UpdateFeedURL in the user's settings file `settingsFile`,
// read by the settings reader of every key (records/user_settings.h), else
// `builtIn`; an empty value turns updates off.
QUrl configuredFeedUrl(const QString& settingsFile, const QString& builtIn);

class FeedUpdater : public UpdateFramework {
  Q_OBJECT
 public:
  explicit FeedUpdater(FeedUpdaterConfiguration configuration, QObject* parent = nullptr);
  ~FeedUpdater() override;

  void startUpdater() override;
  void checkForUpdates() override;
  bool canCheckForUpdates() const override;
  bool managedByPackageManager() const override;
  UpdateStatus status() const override { return status_; }
  void confirmInstallation(bool installNow) override;

 private:
  void beginCycle(UpdateCheck kind);
  void feedArrived(QNetworkReply* reply);
  void download(const FeedRelease& release);
  void downloadFinished();
  void install();
  void abort(const QString& sentence);
  void finishCycle(const std::optional<QString>& error);
  // The phase and its sentence, for the release in hand.
  void setStatus(UpdateStatus::Phase phase, const QString& text, int percent = -1);
  void setCycleRunning(bool running);
  void removeLeftovers();

  FeedUpdaterConfiguration configuration_;
  Installation installation_;
  QNetworkAccessManager network_;
  QTimer schedule_;
  UpdateStatus status_;
  bool cycleRunning_ = false;
  UpdateCheck kind_ = UpdateCheck::background;
  // The cycle's release, download and unpacked tree.
  FeedRelease release_;
  QPointer<QNetworkReply> reply_;
  std::unique_ptr<QTemporaryDir> staging_;
  std::unique_ptr<QFile> archive_;
  qint64 received_ = 0;
  QString tree_;
};

}  // namespace larkferry
