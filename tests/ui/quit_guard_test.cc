// The quit guard: now while idle, refused with the alert while busy, later
// while an update waits or when a signal asks, and still later when the
// update gives up in between.

#include "ui/quit_guard.h"

#include <QSignalSpy>
#include <QTest>
#include <functional>

using namespace larkferry::ui;

namespace {

// A model and an updater reduced to what the guard asks of them.
struct World {
  bool busy = false;
  bool installing = false;
  std::function<void()> updateAction;              // finishWhenIdle keeps one
  std::vector<std::function<void()>> idleActions;  // whenIdle keeps all
  QStringList alerts;
  int quits = 0;
  int stops = 0;
  int atOnce = 0;

  QuitSeams seams() {
    return QuitSeams{
        .busy = [this] { return busy; },
        .installing = [this] { return installing; },
        .finishWhenIdle = [this](std::function<void()> a) { updateAction = std::move(a); },
        .whenIdle = [this](std::function<void()> a) { idleActions.push_back(std::move(a)); },
        .stopAfterItem = [this] { ++stops; },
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

class QuitGuardTest : public QObject {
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
    QuitGuard guard(world.seams());
    QCOMPARE(guard.request(QuitSource(source)), QuitGuard::Reply::now);
    QCOMPARE(world.quits, 1);
    QVERIFY(world.alerts.isEmpty());
  }

  void busyMenuQuitIsRefusedWithTheAlert() {
    World world;
    world.busy = true;
    QuitGuard guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitGuard::Reply::cancel);
    QCOMPARE(world.alerts, QStringList{kAlert});
    QCOMPARE(world.stops, 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 0);
    QVERIFY(!guard.quitting());
    // Asked again once idle, it quits.
    QCOMPARE(guard.request(QuitSource::menu), QuitGuard::Reply::now);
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
    QuitGuard guard(world.seams());
    QSignalSpy deferred(&guard, &QuitGuard::quitDeferred);
    QCOMPARE(guard.request(QuitSource(source)), QuitGuard::Reply::later);
    QCOMPARE(deferred.count(), 1);
    QVERIFY(world.alerts.isEmpty());
    QVERIFY(!world.updateAction);  // the updater's pending action is left alone
    QCOMPARE(world.quits, 0);
    QCOMPARE(world.stops, 1);  // the rest of the pass waits for the next start
    // Asked again while waiting: a second signal leaves at once, the session
    // keeps waiting.
    QCOMPARE(guard.request(QuitSource(source)), QuitGuard::Reply::later);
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
    QuitGuard guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitGuard::Reply::later);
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
    QuitGuard guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitGuard::Reply::later);
    world.abortUpdate();
    QCOMPARE(world.quits, 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 1);
  }

  void quitsOnlyOnce() {
    World world;
    QuitGuard guard(world.seams());
    guard.request(QuitSource::menu);
    guard.request(QuitSource::signal);
    QCOMPARE(world.quits, 1);
  }
};

QTEST_GUILESS_MAIN(QuitGuardTest)
#include "quit_guard_test.moc"
