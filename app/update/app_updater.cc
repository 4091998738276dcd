// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/update/app_updater.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <utility>

namespace larkferry {

AppUpdater::AppUpdater(UpdatableModel& model, FrameworkFactory makeFramework, QObject* parent)
    : QObject(parent), model_(model), makeFramework_(std::move(makeFramework)) {}

AppUpdater::~AppUpdater() = default;

UpdateFramework& AppUpdater::controller() {
  if (!controller_) {
    controller_ = makeFramework_();
    controller_->setDelegate(this);
  }
  return *controller_;
}

bool AppUpdater::managedByPackageManager() {
  return controller().managedByPackageManager();
}

void AppUpdater::setCanCheck(bool canCheck) {
  if (canCheck_ != canCheck) {
    canCheck_ = canCheck;
    emit canCheckChanged(canCheck);
  }
}

void AppUpdater::start() {
  UpdateFramework& framework = controller();
  observation_ = std::make_unique<QObject>();
  connect(&framework, &UpdateFramework::canCheckForUpdatesChanged, observation_.get(),
          [this](bool canCheck) { setCanCheck(canCheck); });
  const auto takeStatus = [this, &framework] {
    if (status_ != framework.status()) {
      status_ = framework.status();
      emit statusChanged();
    }
  };
  connect(&framework, &UpdateFramework::statusChanged, observation_.get(), takeStatus);
  connect(&framework, &UpdateFramework::logMessage, observation_.get(),
          [this](const QString& message) { model_.append(QStringLiteral("Update: ") + message); });
  setCanCheck(framework.canCheckForUpdates());
  takeStatus();
  framework.startUpdater();
}

void AppUpdater::check() {
  controller().checkForUpdates();
}

void AppUpdater::installNow() {
  controller().confirmInstallation(true);
}

void AppUpdater::later() {
  controller().confirmInstallation(false);
}

void AppUpdater::finishWhenIdle(std::function<void()> action) {
  waitForIdle(std::move(action), false);
}

void AppUpdater::waitForIdle(std::function<void()> action, bool relaunch) {
  auto subscription = std::make_unique<QObject>();
  QObject* context = subscription.get();
  // The shared flag makes the action run once even when busy flips to false
  // twice before the queued call is delivered.
  auto fire = [this, context, action = std::move(action), done = false]() mutable {
    if (done || idleObservation_.get() != context) {
      return;
    }
    done = true;
    // The subscription ends before the action runs, so an action that calls
    // finishWhenIdle again starts a fresh one; the object goes once this call
    // has returned.
    idleObservation_.release()->deleteLater();
    action();
  };
  auto shared = std::make_shared<decltype(fire)>(std::move(fire));
  if (!model_.busy()) {
    QMetaObject::invokeMethod(
        context, [shared] { (*shared)(); }, Qt::QueuedConnection);
  } else {
    model_.observeBusy(context, [context, shared](bool busy) {
      if (!busy) {
        QMetaObject::invokeMethod(
            context, [shared] { (*shared)(); }, Qt::QueuedConnection);
      }
    });
  }
  idleObservation_ = std::move(subscription);
  idleActionRelaunches_ = relaunch;
}

bool AppUpdater::prepareInstallation(std::function<void()> whenReady) {
  installing_ = true;
  model_.pauseForUpdate();
  if (model_.busy()) {
    waitForIdle(std::move(whenReady), true);
    return true;
  }
  return false;
}

void AppUpdater::cancelInstallation() {
  installing_ = false;
  // Only the update's own continuation goes: a quit the guard registered
  // meanwhile (it replaced the continuation) must still be answered, or the
  // termination it holds would wait forever.
  if (idleActionRelaunches_) {
    idleObservation_.reset();
  }
  model_.resumeAfterUpdate();
}

bool AppUpdater::shouldPostponeRelaunch(const UpdateItem&, std::function<void()> relaunch) {
  return prepareInstallation(std::move(relaunch));
}

void AppUpdater::willInstallUpdate(const UpdateItem&) {
  installing_ = true;
  model_.pauseForUpdate();
}

void AppUpdater::didAbortWithError(const QString& description) {
  cancelInstallation();
  model_.append(QStringLiteral("Update: ") + description);
}

void AppUpdater::didFinishUpdateCycle(UpdateCheck, const std::optional<QString>&) {
  if (!installing_) {
    model_.resumeAfterUpdate();
  }
}

}  // namespace larkferry
