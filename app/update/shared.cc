// SPDX-License-Identifier: GPL-3.0-or-later
// AppUpdater::shared(): the coordinator over the transfer model and the feed
// updater, configured from the settings and the build.

#include <QCoreApplication>
#include <QDir>

#include "app/transfer_model.h"
#include "app/update/app_updater.h"
#include "app/update/feed_updater.h"
#include "app/version.h"
#include "records/user_settings.h"

#ifndef LARKFERRY_UPDATE_PUBLIC_KEY
#define LARKFERRY_UPDATE_PUBLIC_KEY ""
#endif
#ifndef LARKFERRY_UPDATE_FEED_URL
#define LARKFERRY_UPDATE_FEED_URL ""
#endif

namespace larkferry {
namespace {

class TransferModelUpdates : public UpdatableModel {
 public:
  explicit TransferModelUpdates(TransferModel& model) : model_(model) {}
  bool busy() const override { return model_.busy(); }
  QMetaObject::Connection observeBusy(QObject* context,
                                      std::function<void(bool)> onChange) override {
    return QObject::connect(&model_, &TransferModel::busyChanged, context, std::move(onChange));
  }
  void pauseForUpdate() override { model_.pauseForUpdate(); }
  void resumeAfterUpdate() override { model_.resumeAfterUpdate(); }
  void append(const QString& message) override { model_.append(message); }

 private:
  TransferModel& model_;
};

FeedUpdaterConfiguration configuration() {
  FeedUpdaterConfiguration configuration;
  // The settings file may name another feed (a test server, a mirror); an
  // empty value turns updates off.
  configuration.feedUrl = configuredFeedUrl(
      QString::fromStdString(userSettingsFile(QDir::homePath().toStdString()).string()),
      QStringLiteral(LARKFERRY_UPDATE_FEED_URL));
  configuration.publicKey = decodePublicKey(QStringLiteral(LARKFERRY_UPDATE_PUBLIC_KEY));
  configuration.currentVersion = QString::fromLatin1(applicationVersion());
  configuration.executablePath = QCoreApplication::applicationFilePath();
  configuration.relaunchArguments = QCoreApplication::arguments().mid(1);
  configuration.waitForPid = QCoreApplication::applicationPid();
  configuration.quit = [] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
  };
  return configuration;
}

}  // namespace

AppUpdater& AppUpdater::shared(TransferModel& transfers) {
  static TransferModelUpdates model(transfers);
  static AppUpdater* updater =
      new AppUpdater(model, [] { return std::make_unique<FeedUpdater>(configuration()); });
  return *updater;
}

}  // namespace larkferry
