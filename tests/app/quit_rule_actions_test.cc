// SPDX-License-Identifier: GPL-3.0-or-later
// The application's quit rule in action: now while idle, asked while busy
// ("Stop and Quit" stops and quits once idle, "Keep Moving" changes nothing),
// later while an update waits or when a signal asks, and still later when the
// update gives up in between. (The decisions alone:
// tests/quit_rule_test.cc.)

#include <QSignalSpy>
#include <QTest>
#include <deque>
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
  QStringList alerts;                              // the questions asked
  QStringList log;
  // The answers to the questions, oldest first: true for "Stop and Quit";
  // `during` runs while a question is open.
  std::deque<bool> answers;
  std::function<void()> during;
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
        .ask =
            [this](const QString& t, const QString& x, const QString& stop, const QString& keep) {
              alerts << t + '\n' + x + '\n' + stop + '|' + keep;
              if (during)
                std::exchange(during, nullptr)();
              const bool answer = !answers.empty() && answers.front();
              if (!answers.empty())
                answers.pop_front();
              return answer;
            },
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

const QString kQuestion = QStringLiteral(
    "A transfer is running\nStop and Quit stops the item in hand: it stays whole in Downloads and "
    "moves after the next start. Keep Moving lets the transfer go on.\nStop and Quit|Keep Moving");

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

  // "Keep Moving": nothing stops, nothing quits.
  void busyMenuQuitKeptMoving() {
    World world;
    world.busy = true;
    world.transferring = true;
    world.answers = {false};
    QuitRule guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::ask);
    QCOMPARE(world.alerts, QStringList{kQuestion});
    QCOMPARE(world.stops, 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 0);
    QVERIFY(!guard.quitting());
    // Asked again once idle, it quits without a question.
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::now);
    QCOMPARE(world.quits, 1);
    QCOMPARE(world.alerts.size(), 1);
  }

  // Quit from the menu while no item is in transfer asks nothing: the call in
  // hand ends soon, and the application quits then.
  void menuQuitBetweenItemsWaits() {
    World world;
    world.busy = true;
    world.answers = {false};
    QuitRule guard(world.seams());
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::later);
    QVERIFY(world.alerts.isEmpty());
    QVERIFY(world.log.isEmpty());
    QCOMPARE(world.stops, 1);
    world.becomeIdle();
    QCOMPARE(world.quits, 1);
  }

  // "Stop and Quit": the item in hand stops, the log says so, and the
  // application quits once idle.
  void busyMenuQuitStopAndQuit() {
    World world;
    world.busy = true;
    world.transferring = true;
    world.answers = {true};
    QuitRule guard(world.seams());
    QSignalSpy deferred(&guard, &QuitRule::quitDeferred);
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::later);
    QCOMPARE(world.stops, 1);
    QCOMPARE(deferred.count(), 1);
    QCOMPARE(world.log, QStringList{QString::fromUtf8(kQuitLaterLine)});
    QCOMPARE(world.quits, 0);
    world.becomeIdle();
    QCOMPARE(world.quits, 1);
  }

  // A second Quit while the question is open asks nothing more.
  void oneQuestionAtATime() {
    World world;
    world.busy = world.transferring = true;
    world.answers = {false};
    QuitRule guard(world.seams());
    world.during = [&guard] { QCOMPARE(guard.request(QuitSource::menu), QuitStep::ask); };
    QCOMPARE(guard.request(QuitSource::menu), QuitStep::ask);
    QCOMPARE(world.alerts.size(), 1);
    QCOMPARE(world.stops, 0);
  }

  // What happens while the question is open is decided afresh on the answer:
  // the pass ended (quit now), or a signal already decided (nothing more).
  void theAnswerIsDecidedAfresh() {
    {
      World world;
      world.busy = world.transferring = true;
      world.answers = {true};
      world.during = [&world] { world.busy = world.transferring = false; };
      QuitRule guard(world.seams());
      QCOMPARE(guard.request(QuitSource::menu), QuitStep::now);
      QCOMPARE(world.quits, 1);
    }
    {
      World world;
      world.busy = world.transferring = true;
      world.answers = {true};
      QuitRule* rule = nullptr;
      world.during = [&rule] { QCOMPARE(rule->request(QuitSource::signal), QuitStep::later); };
      QuitRule guard(world.seams());
      rule = &guard;
      QCOMPARE(guard.request(QuitSource::menu), QuitStep::wait);
      QCOMPARE(world.stops, 1);
      world.becomeIdle();
      QCOMPARE(world.quits, 1);
    }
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
