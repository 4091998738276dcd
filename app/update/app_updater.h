// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// AppUpdater: the application's side of self-updates. It owns the update
// framework, publishes whether a user-initiated check is possible, and is the
// framework's delegate: an update about to be installed pauses the transfer
// model, and the relaunch that ends it waits until no pass runs.
//
// States:
//   idle       installing() false, model not paused; the framework checks on
//              its own schedule.
//   preparing  installing() true, model paused (a running pass finishes, no
//              new one starts). If a pass was running when the framework asked
//              to relaunch, the relaunch waits in finishWhenIdle().
//   ready      the pass ended, the relaunch went ahead; installing() stays
//              true and the model paused until the process ends.
// An aborted update goes back to idle with "Update: {reason}" in the log.
//
// Everything here runs on the main thread.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/update/framework.h"

namespace larkferry {

class TransferModel;

// The four things the updater needs from the transfer model; TransferModel
// serves through an adapter, tests through a small fake.
class UpdatableModel {
 public:
  virtual ~UpdatableModel() = default;
  virtual bool busy() const = 0;
  // Calls `onChange` in `context`'s thread with every new value of busy, until
  // the returned connection or `context` goes.
  virtual QMetaObject::Connection observeBusy(QObject* context,
                                              std::function<void(bool busy)> onChange) = 0;
  virtual void pauseForUpdate() = 0;
  virtual void resumeAfterUpdate() = 0;
  virtual void append(const QString& message) = 0;
};

class AppUpdater : public QObject, private UpdaterDelegate {
  Q_OBJECT
  Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)

 public:
  using FrameworkFactory = std::function<std::unique_ptr<UpdateFramework>()>;

  // The single instance over `model` (the application's, which must outlive
  // every use of the updater) and the feed updater configured from the
  // settings; created on first use on the main thread.
  static AppUpdater& shared(TransferModel& model);

  // `model` must outlive this object. `makeFramework` runs once, at the first
  // use of the framework, which is then told to report to this object.
  AppUpdater(UpdatableModel& model, FrameworkFactory makeFramework, QObject* parent = nullptr);
  ~AppUpdater() override;

  // Whether "Check for Updates…" can run now; false until the framework first
  // reports.
  bool canCheck() const { return canCheck_; }
  // True from the moment an installation is prepared until it is cancelled.
  bool installing() const { return installing_; }
  // True when the package manager installs updates: the menu then says so
  // (see notice()) and checks only report.
  bool managedByPackageManager();
  // What the framework is doing, for the window that shows it.
  UpdateStatus status() const { return status_; }

  // Called once after the model was started.
  void start();
  // "Check for Updates…".
  void check();
  // The answers to a release that is ready to install: "Install and
  // Relaunch" and "Later".
  void installNow();
  void later();
  // Runs `action` once on the main queue as soon as the model is not busy: on
  // the next turn of the event loop if it is idle now, otherwise right after
  // busy turns false. Only the most recent action is kept; a new call drops
  // the one before.
  void finishWhenIdle(std::function<void()> action);
  // Marks the installation, pauses the model, and returns true if the relaunch
  // must wait for the running pass (then `whenReady` runs when it ends); false
  // if it may go ahead now (`whenReady` is dropped).
  bool prepareInstallation(std::function<void()> whenReady);
  // Ends an installation that did not happen: drops a waiting relaunch (but
  // not an action that replaced it, such as a held quit) and resumes the model.
  void cancelInstallation();

 signals:
  void canCheckChanged(bool canCheck);
  void statusChanged();

 private:
  bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) override;
  void willInstallUpdate(const UpdateItem& item) override;
  void didAbortWithError(const QString& description) override;
  void didFinishUpdateCycle(UpdateCheck kind, const std::optional<QString>& error) override;

  UpdateFramework& controller();
  void waitForIdle(std::function<void()> action, bool relaunch);
  void setCanCheck(bool canCheck);

  UpdatableModel& model_;
  bool canCheck_ = false;
  bool installing_ = false;
  UpdateStatus status_;
  // Subscription to the framework's can-check state and status.
  std::unique_ptr<QObject> observation_;
  // The subscription waiting for busy to be false; replacing or deleting it
  // ends it, with any call it has already queued.
  std::unique_ptr<QObject> idleObservation_;
  // Whether the action waiting there is the framework's relaunch.
  bool idleActionRelaunches_ = false;
  FrameworkFactory makeFramework_;
  std::unique_ptr<UpdateFramework> controller_;
};

}  // namespace larkferry
