// SPDX-License-Identifier: GPL-3.0-or-later
// The application's quit rule in action: now while idle, refused with the
// alert while busy, later while an update waits or when a signal asks, and
// still later when the update gives up in between. (The decisions alone:
// tests/quit_rule_test.cc.)

#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "app/quit_rule.h"

using namespace larkferry;

namespace {

// A model and an updater reduced to what the guard asks of them.
struct World {
  bool busy = false;
  bool transferring = false;
  bool installing = false;
  std::function<void()> updateAction;              // finishWhenIdle keeps one
  std::vector<std::function<void()>> idleActions;  // whenIdle keeps all
  QStringList alerts;
  QStringList log;
  int quits = 0;
  int stops = 0;
  int atOnce = 0;

  QuitSeams seams() {
    return QuitSeams{
        .circumstances =
            [this] {
              return QuitCircumstances{
                  .working = busy, .transferring = transferring, .installing = installing};
            },
        .finishWhenIdle = [this](std::function<void()> a) { updateAction = std::move(a); },
        .whenIdle = [this](std::function<void()> a) { idleActions.push_back(std::move(a)); },
        .stop = [this](StopPoint) { ++stops; },
        .log = [this](const QString& line) { log << line; },
        .alert = [this](const QString& t, const QString& x) { alerts << t + '\n' + x; },
        .quit = [this] { ++quits; },
        .quitAtOnce = [this] { ++atOnce; },
    };
  }
  // The model becomes idle: whatever waits for it runs.
  void becomeIdle() {
    busy = false;
    if (updateAction)
      std::exchange(updateAction, nullptr)();
    for (auto& a : std::exchange(idleActions, {}))
      a();
  }
  // The update gives up: its pending action is dropped, never run.
  void abortUpdate() {
    installing = false;
    updateAction = nullptr;
  }
};

const QString kAlert = QStringLiteral(
    "A transfer is running\nWait for the current transfer to finish before quitting. Files are "
    "verified on the NAS before local cleanup.");

}  // namespace

class QuitRuleActionsTest : public QObject {
  Q_OBJECT

 private slots:
  void idleQuitsNow_data() {
    QTest::addColumn<int>("source");
    QTest::newRow("menu") << int(QuitSource::menu);
    QTest::newRow("signal") << int(QuitSource::signal);
    QTest::newRow("session") << int(QuitSource::session);
  }
  void idleQuitsNow() {
    QFETCH(int, source);
    World world;
    QuitRule guard(world.seams());
    QCOMPARE(guard.request(QuitSource(source)), QuitStep::now);
    QCOMPARE(world.quits, 1);
    QVERIFY(world.alerts.isEmpty());
  }

  void busyMenuQuitIsRefusedWithTheAlert() {
    World world;
    world.busy = true;
    QuitRule guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::refuse);
    QCOMPARE(world.alerts, QStringList{kAlert});
    QCOMPARE(world.stops, 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 0);
    QVERIFY(!guard.quitting());
    // Asked again once idle, it quits.
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::now);
    QCOMPARE(world.quits, 1);
  }

  // SIGTERM, SIGINT or the session's end during a pass: no alert, the pass
  // finishes, then the application quits.
  void busySignalQuitsWhenIdle_data() {
    QTest::addColumn<int>("source");
    QTest::newRow("signal") << int(QuitSource::signal);
    QTest::newRow("session") << int(QuitSource::session);
  }
  void busySignalQuitsWhenIdle() {
    QFETCH(int, source);
    World world;
    world.busy = true;
    QuitRule guard(world.seams());
    QSignalSpy deferred(&guard, &QuitRule::quitDeferred);
    QCOMPARE(guard.request(QuitSource(source)), QuitStep::later);
    QCOMPARE(deferred.count(), 1);
    QVERIFY(world.alerts.isEmpty());
    QVERIFY(!world.updateAction);  // the updater's pending action is left alone
    QCOMPARE(world.quits, 0);
    QCOMPARE(world.stops, 1);  // the rest of the pass waits for the next start
    // Asked again while waiting: a second signal leaves at once, the session
    // keeps waiting.
    QCOMPARE(guard.request(QuitSource(source)),
             QuitSource(source) == QuitSource::signal ? QuitStep::atOnce : QuitStep::wait);
    QCOMPARE(deferred.count(), 1);
    QCOMPARE(world.atOnce, QuitSource(source) == QuitSource::signal ? 1 : 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 1);
  }

  void updateWaitingDefersTheMenuQuit() {
    World world;
    world.busy = true;
    world.installing = true;
    bool relaunched = false;
    world.updateAction = [&relaunched] { relaunched = true; };  // the update's continuation
    QuitRule guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::later);
    QVERIFY(world.alerts.isEmpty());
    QCOMPARE(world.quits, 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 1);  // once, though two waits fired
    QVERIFY(!relaunched);      // the quit replaced the continuation
  }

  // The update gives up while the quit waits: the quit still happens once idle.
  void quitSurvivesAnAbortedUpdate() {
    World world;
    world.busy = true;
    world.installing = true;
    QuitRule guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::later);
    world.abortUpdate();
    QCOMPARE(world.quits, 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 1);
  }

  // The log says the quit waits for a transfer only while one runs (a quit
  // during the start or a change of NAS folder waits silently).
  void theWaitingLineOnlyDuringATransfer_data() {
    QTest::addColumn<bool>("transferring");
    QTest::newRow("an item in transfer") << true;
    QTest::newRow("another engine call") << false;
  }
  void theWaitingLineOnlyDuringATransfer() {
    QFETCH(bool, transferring);
    World world;
    world.busy = true;
    world.transferring = transferring;
    QuitRule guard(world.seams());
    QCOMPARE(guard.request(QuitSource::signal), QuitStep::later);
    QCOMPARE(world.log,
             transferring ? QStringList{QString::fromUtf8(kQuitLaterLine)} : QStringList{});
    world.becomeIdle();
    QCOMPARE(world.quits, 1);
  }

  void quitsOnlyOnce() {
    World world;
    QuitRule guard(world.seams());
    guard.request(QuitSource::menu);
    guard.request(QuitSource::signal);
    QCOMPARE(world.quits, 1);
  }
};

QTEST_GUILESS_MAIN(QuitRuleActionsTest)
#include "quit_rule_actions_test.moc"
