// SPDX-License-Identifier: GPL-3.0-or-later
// The update coordinator between a fake update framework and a fake model:
// when the model is paused, when the relaunch may go ahead, and what is left
// waiting when an update stops.

#include "app/update/app_updater.h"

#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

namespace larkferry {
namespace {

// The fake model logs this line on each pause, so the number of copies in the log tells how often
// pauseForUpdate was called.
const QString kPreparing =
    QStringLiteral("Preparing the app update. Waiting for any current transfer to finish.");

// The model's side as the updater sees it: busy with its change signal, the
// pause with its log line, and whether the check timer runs.
class FakeModel : public QObject, public UpdatableModel {
  Q_OBJECT
 public:
  bool busy() const override { return busy_; }
  // The context is the receiver of the connection, so Qt drops the callback when that object is
  // destroyed; the returned handle lets the caller drop it earlier.
  QMetaObject::Connection observeBusy(QObject* context,
                                      std::function<void(bool)> onChange) override {
    return connect(this, &FakeModel::busyChanged, context, std::move(onChange));
  }
  // Logs even when already paused. willInstallThenPostponeLogsTwoLines depends on this to see both
  // calls.
  void pauseForUpdate() override {
    paused = true;
    timerRunning = false;
    log << kPreparing;
  }
  // Does nothing unless a pause came before, so a stray resume cannot restart the timer.
  void resumeAfterUpdate() override {
    if (paused) {
      paused = false;
      timerRunning = true;
    }
  }
  void append(const QString& message) override { log << message; }

  // Stores the value before it emits, so an observer that asks busy() sees the new state. The
  // signal goes out even when the value is unchanged.
  void setBusy(bool busy) {
    busy_ = busy;
    emit busyChanged(busy);
  }

  bool paused = false;
  bool timerRunning = true;
  QStringList log;

 signals:
  void busyChanged(bool busy);

 private:
  bool busy_ = false;
};

class FakeFramework : public UpdateFramework {
  Q_OBJECT
 public:
  void startUpdater() override { ++starts; }
  void checkForUpdates() override { ++checks; }
  bool canCheckForUpdates() const override { return canCheck_; }
  bool managedByPackageManager() const override { return false; }
  UpdateStatus status() const override { return {}; }
  void confirmInstallation(bool) override {}

  void setCanCheck(bool canCheck) {
    canCheck_ = canCheck;
    emit canCheckForUpdatesChanged(canCheck);
  }
  // Lets a test speak as the framework would. It dereferences the delegate, so one must have been
  // set first.
  UpdaterDelegate& updater() { return *delegate(); }

  int starts = 0;
  int checks = 0;

 private:
  bool canCheck_ = false;
};

// Lets queued calls on the main thread run.
void settle() {
  // A delivered call may queue another one, so several rounds are run before a test counts
  // results.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
  }
}

}  // namespace

class AppUpdaterTest : public QObject {
  Q_OBJECT

 private:
  FakeModel* model = nullptr;
  // Not owned: the factory in init() fills it in and the updater keeps the object. It dangles once
  // cleanup() has reset the updater.
  FakeFramework* framework = nullptr;
  std::unique_ptr<FakeModel> modelOwner;
  std::unique_ptr<AppUpdater> updater;
  int relaunches = 0;

  std::function<void()> relaunch() {
    return [this] { ++relaunches; };
  }
  UpdaterDelegate& delegate() { return framework->updater(); }

 private slots:
  void init() {
    modelOwner = std::make_unique<FakeModel>();
    model = modelOwner.get();
    relaunches = 0;
    framework = nullptr;
    // The factory notes the raw pointer before it gives the framework away, since the tests have
    // no other way to reach it.
    updater = std::make_unique<AppUpdater>(*model, [this] {
      auto made = std::make_unique<FakeFramework>();
      framework = made.get();
      return made;
    });
    updater->start();
  }
  void cleanup() {
    // The updater goes first because it was built on a reference to the model.
    updater.reset();
    modelOwner.reset();
  }

  void canCheckFollowsTheFramework() {
    AppUpdater fresh(*model, [] { return std::make_unique<FakeFramework>(); });
    QVERIFY(!fresh.canCheck());

    // The spy is made after start(), so it counts just the two changes below. The separate updater
    // above is never started and must report that it cannot check.
    QSignalSpy changes(updater.get(), &AppUpdater::canCheckChanged);
    QVERIFY(!updater->canCheck());
    QCOMPARE(framework->starts, 1);
    framework->setCanCheck(true);
    QVERIFY(updater->canCheck());
    framework->setCanCheck(false);
    QVERIFY(!updater->canCheck());
    QCOMPARE(changes.count(), 2);
    // canCheck() is false again by now, yet the request must still reach the framework: check()
    // passes it on without a test of its own.
    updater->check();
    QCOMPARE(framework->checks, 1);
  }

  // With the model idle the answer is false, which tells the framework to go on by itself. Keeping
  // the closure as well would relaunch twice.
  void relaunchWhileIdleGoesAheadAtOnce() {
    QCOMPARE(delegate().shouldPostponeRelaunch({}, relaunch()), false);
    QVERIFY(updater->installing());
    QVERIFY(model->paused);
    QCOMPARE(model->log, QStringList{kPreparing});
    settle();
    QCOMPARE(relaunches, 0);  // the framework relaunches by itself; nothing is kept
  }

  void relaunchDuringAPassWaitsForItsEnd() {
    model->setBusy(true);
    QCOMPARE(delegate().shouldPostponeRelaunch({}, relaunch()), true);
    settle();
    QCOMPARE(relaunches, 0);
    model->setBusy(false);
    QCOMPARE(relaunches, 0);  // delivered on the main queue, not inside the setter
    settle();
    QCOMPARE(relaunches, 1);
    // A second pass that starts and ends shows that the action was dropped once it had run.
    model->setBusy(true);
    model->setBusy(false);
    settle();
    QCOMPARE(relaunches, 1);
    QVERIFY(updater->installing());  // ready: stays paused until the process ends
    QVERIFY(model->paused);
  }

  // Two changes to idle happen before the event loop turns. Both may ask for delivery, but the one
  // waiting action must run a single time.
  void busyFlickeringBeforeDeliveryStillRunsOnce() {
    model->setBusy(true);
    updater->finishWhenIdle(relaunch());
    model->setBusy(false);
    model->setBusy(true);
    model->setBusy(false);
    settle();
    QCOMPARE(relaunches, 1);
  }

  void willInstallThenPostponeLogsTwoLines() {
    delegate().willInstallUpdate({});
    QVERIFY(updater->installing());
    delegate().shouldPostponeRelaunch({}, relaunch());
    QCOMPARE(model->log, (QStringList{kPreparing, kPreparing}));
  }

  // The abort comes while the pass is still running. When the pass ends later, the relaunch must
  // be gone, or the application would restart without an update.
  void abortDropsTheRelaunchAndResumes() {
    model->setBusy(true);
    delegate().willInstallUpdate({});
    QVERIFY(!model->timerRunning);
    QVERIFY(delegate().shouldPostponeRelaunch({}, relaunch()));
    delegate().didAbortWithError(QStringLiteral("The signature does not match."));
    QVERIFY(!updater->installing());
    QVERIFY(!model->paused);
    QVERIFY(model->timerRunning);
    QCOMPARE(model->log.last(), QStringLiteral("Update: The signature does not match."));
    model->setBusy(false);
    settle();
    QCOMPARE(relaunches, 0);
  }

  void finishedCycleTable_data() {
    QTest::addColumn<bool>("installing");
    QTest::addColumn<bool>("pausedAfter");
    QTest::newRow("nothing found") << false << false;
    QTest::newRow("while installing") << true << true;
  }
  // A cycle that ends without an error must neither pause nor resume anything. In the installing
  // row the model stays paused, because the installation still holds it.
  void finishedCycleTable() {
    QFETCH(bool, installing);
    QFETCH(bool, pausedAfter);
    if (installing) {
      delegate().willInstallUpdate({});
    }
    const QStringList logBefore = model->log;
    delegate().didFinishUpdateCycle(UpdateCheck::userInitiated, std::nullopt);
    QCOMPARE(model->paused, pausedAfter);
    QCOMPARE(updater->installing(), installing);
    QCOMPARE(model->timerRunning, !pausedAfter);
    QCOMPARE(model->log, logBefore);
  }

  // Even with the model idle, the action is not called inside finishWhenIdle but from the event
  // loop, so callers can finish their own work first.
  void idleWhenAskedRunsOnTheNextTurn() {
    updater->finishWhenIdle(relaunch());
    QCOMPARE(relaunches, 0);
    settle();
    QCOMPARE(relaunches, 1);
  }

  void ofTwoWaitingActionsOnlyTheSecondRuns() {
    int first = 0;
    int second = 0;
    model->setBusy(true);
    updater->finishWhenIdle([&] { ++first; });
    updater->finishWhenIdle([&] { ++second; });
    model->setBusy(false);
    settle();
    QCOMPARE(first, 0);
    QCOMPARE(second, 1);

    // Also when the first was already queued for delivery.
    first = second = 0;
    // The model is idle here, so the first action is already due when the second replaces it;
    // delivery must take the action held at that moment.
    updater->finishWhenIdle([&] { ++first; });
    updater->finishWhenIdle([&] { ++second; });
    settle();
    QCOMPARE(first, 0);
    QCOMPARE(second, 1);
  }

  void anActionMayWaitAgain() {
    model->setBusy(true);
    int later = 0;
    // The action makes the model busy and registers a successor while it runs. The successor must
    // survive the clearing of the outer action and wait for the next idle change.
    updater->finishWhenIdle([&] {
      model->setBusy(true);
      updater->finishWhenIdle([&] { ++later; });
    });
    model->setBusy(false);
    settle();
    QCOMPARE(later, 0);
    model->setBusy(false);
    settle();
    QCOMPARE(later, 1);
  }

  // The quit guard replaces the relaunch with its reply to the held
  // termination; an abort after that must not take the reply with it.
  void aQuitDuringPreparationStillQuitsAfterAnAbort() {
    model->setBusy(true);
    QVERIFY(delegate().shouldPostponeRelaunch({}, relaunch()));
    int quits = 0;
    QVERIFY(updater->installing());
    // Takes the place of the relaunch kept above, which is why relaunches stays 0 at the end.
    updater->finishWhenIdle([&] { ++quits; });
    delegate().didAbortWithError(QStringLiteral("The download of 0.2.0 is incomplete."));
    QVERIFY(!updater->installing());
    model->setBusy(false);
    settle();
    QCOMPARE(quits, 1);
    QCOMPARE(relaunches, 0);
  }

  // An install was announced but no action was handed over, so cancelling has just the pause to
  // undo.
  void cancelWithNothingWaitingOnlyResumes() {
    delegate().willInstallUpdate({});
    updater->cancelInstallation();
    QVERIFY(!updater->installing());
    QVERIFY(!model->paused);
    QVERIFY(model->timerRunning);
  }
};

}  // namespace larkferry

// The guiless main still creates a QCoreApplication, which settle() needs for queued calls, but
// asks for no display.
QTEST_GUILESS_MAIN(larkferry::AppUpdaterTest)
#include "app_updater_test.moc"
