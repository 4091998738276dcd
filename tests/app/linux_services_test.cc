// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux services under the model, for real where they can run here and
// against python3-dbusmock fakes of logind and the notification daemon on
// private buses where they cannot: the idle-sleep inhibitor held for the span
// of a pass, PrepareForSleep(false) as wake, one Notify per condition, unmount
// events from the mount table and from GVFS share folders, the autostart entry.

#include <sys/mount.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>

#include "app/desktop_services.h"
#include "app/transfer_model.h"
#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"
#include "qt_support/loopback_share.h"
#include "qt_support/private_bus.h"

using larkferry::PassKind;
using larkferry::TransferModel;
using larkferry::test::FakeEngine;
using larkferry::test::FakeServices;
using larkferry::test::startPrivateBus;
using larkferry::test::stopProcess;
using Kind = FakeEngine::Call::Kind;

class LinuxServicesTest : public QObject {
  Q_OBJECT

 private:
  // Holds the bus sockets and the mock logs. As the first member it is destroyed last, after the
  // processes that use it.
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> systemBus_;
  std::unique_ptr<QProcess> sessionBus_;
  std::unique_ptr<QProcess> logind_;
  std::unique_ptr<QProcess> notifications_;
  QString notifyLog_;

  // init() makes the home and the engine; makeModel() makes the fakes and the model, so a test
  // that needs no model leaves those two null.
  std::unique_ptr<QTemporaryDir> home_;
  std::shared_ptr<FakeEngine> engine_;
  std::unique_ptr<FakeServices> fakes_;
  std::unique_ptr<TransferModel> model_;

  // A model over the fake engine with the given real services in place of fakes.
  TransferModel& makeModel(const QStringList& settings,
                           std::unique_ptr<larkferry::SleepInhibitor> inhibitor,
                           std::unique_ptr<larkferry::SystemEvents> events,
                           std::unique_ptr<larkferry::Notifier> notifier) {
    // The settings file is in place before the model is built, so whenever the model first reads
    // it, it finds the test's values.
    larkferry::test::writeSettings(home_->path(), settings);
    fakes_ = std::make_unique<FakeServices>(engine_, home_->path());
    larkferry::ModelServices services = fakes_->take();
    // A null argument keeps the fake that take() supplied, so a test can bring in one real service
    // and leave the rest fake.
    if (inhibitor)
      services.inhibitor = std::move(inhibitor);
    if (events)
      services.events = std::move(events);
    if (notifier)
      services.notifier = std::move(notifier);
    model_ = std::make_unique<TransferModel>(std::move(services));
    return *model_;
  }

  // logind's inhibitors as (what, who, why, mode).
  QList<QStringList> inhibitors() {
    // Asks logind directly instead of going through the inhibitor under test, so the answer is
    // what the bus side sees.
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors");
    QDBusMessage reply = QDBusConnection::systemBus().call(call);
    QList<QStringList> out;
    // An error reply gives an empty list too, so an isEmpty() check means most next to a check in
    // the same test that saw one entry.
    if (reply.type() != QDBusMessage::ReplyMessage)
      return out;
    const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      QString what, who, why, mode;
      // The uid and pid are read only because they are part of each structure; they vary by run
      // and are dropped.
      uint uid = 0, pid = 0;
      list.beginStructure();
      list >> what >> who >> why >> mode >> uid >> pid;
      list.endStructure();
      out << QStringList{what, who, why, mode};
    }
    list.endArray();
    return out;
  }

  void prepareForSleep(bool entering) { emitLogind("PrepareForSleep", entering); }

  // logind's Manager emits `signal` (PrepareForSleep, PrepareForShutdown).
  void emitLogind(const QString& signal, bool entering) {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.DBus.Mock", "EmitSignal");
    call << QString("org.freedesktop.login1.Manager") << signal << QString("b")
         << QVariantList{QVariant(entering)};
    QDBusMessage reply = QDBusConnection::systemBus().call(call);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
  }

  // Whether `spy` has an unmount of `mountPoint`.
  static bool seen(const QSignalSpy& spy, const QString& mountPoint) {
    for (const QList<QVariant>& arguments : spy) {
      if (arguments.at(0).toString() == mountPoint)
        return true;
    }
    return false;
  }

  QString notifyLogText() {
    QFile log(notifyLog_);
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  }

  // Counts over the whole run's log, so callers compare with a count taken earlier. The spaces
  // around the word keep longer names that contain it from matching, and a log that does not exist
  // yet counts as 0.
  int notifyCalls() {
    QFile log(notifyLog_);
    if (!log.open(QIODevice::ReadOnly))
      return 0;
    return QString::fromUtf8(log.readAll()).count(" Notify ");
  }

 private slots:
  void initTestCase() {
    // Both buses are private to this test; QtDBus reads the addresses at its
    // first use of each bus, which comes after this.
    QString systemAddress, sessionAddress;
    QDir(dir_.path()).mkpath("system");
    QDir(dir_.path()).mkpath("session");
    systemBus_ = startPrivateBus(dir_.path() + "/system", &systemAddress);
    sessionBus_ = startPrivateBus(dir_.path() + "/session", &sessionAddress);
    QVERIFY(systemBus_ && !systemAddress.isEmpty());
    QVERIFY(sessionBus_ && !sessionAddress.isEmpty());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress.toUtf8());
    qputenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress.toUtf8());

    notifyLog_ = dir_.path() + "/notify.log";
    logind_ = std::make_unique<QProcess>();
    logind_->start("/usr/bin/python3", {"-m", "dbusmock", "--system", "-t", "logind", "-l",
                                        dir_.path() + "/logind.log"});
    notifications_ = std::make_unique<QProcess>();
    notifications_->start("/usr/bin/python3", {"-m", "dbusmock", "--session", "-t",
                                               "notification_daemon", "-l", notifyLog_});
    QTRY_VERIFY_WITH_TIMEOUT(
        QDBusConnection::systemBus().interface()->isServiceRegistered("org.freedesktop.login1"),
        15000);
    QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                 "org.freedesktop.Notifications"),
                             15000);
  }

  void cleanupTestCase() {
    model_.reset();
    stopProcess(logind_);
    stopProcess(notifications_);
    stopProcess(systemBus_);
    stopProcess(sessionBus_);
  }

  void init() {
    home_ = std::make_unique<QTemporaryDir>();
    engine_ = std::make_shared<FakeEngine>();
    engine_->setStatus(larkferry::test::connectedStatus());
  }

  void cleanup() {
    // A test that failed between run() and release() leaves passes on hold; the hold is lifted
    // before the model goes. The model is then destroyed before the fakes it was built from.
    engine_->holdPasses(false);
    model_.reset();
    fakes_.reset();
  }

  void theInhibitorIsHeldOnlyDuringAPass() {
    engine_->holdPasses();
    TransferModel& model =
        makeModel({"AutomaticDownloadsTransfer=false"},
                  std::make_unique<larkferry::LogindInhibitor>(), nullptr, nullptr);
    model.start();
    QTRY_VERIFY(!model.busy());
    QVERIFY(inhibitors().isEmpty());  // not while merely started
    model.run(PassKind::now);
    QTRY_VERIFY(engine_->passWaiting());
    QTRY_COMPARE(inhibitors().size(), 2);
    QList<QStringList> held = inhibitors();
    std::sort(held.begin(), held.end());
    QCOMPARE(held, (QList<QStringList>{
                       {"idle", "Larkferry", "Verified Downloads transfer", "block"},
                       {"shutdown:sleep", "Larkferry", "Verified Downloads transfer", "delay"}}));
    engine_->release();
    QTRY_VERIFY(!model.busy());
    QTRY_VERIFY(inhibitors().isEmpty());
    // And again for the next pass.
    model.run(PassKind::now);
    QTRY_VERIFY(engine_->passWaiting());
    QTRY_COMPARE(inhibitors().size(), 2);
    engine_->release();
    QTRY_VERIFY(!model.busy());
    QTRY_VERIFY(inhibitors().isEmpty());
  }

  // The call to logind never waits on the main thread; a release before the
  // answer keeps nothing from it.
  void aReleaseBeforeLogindAnswersKeepsNothing() {
    larkferry::LogindInhibitor inhibitor;
    inhibitor.hold(QStringLiteral("Verified Downloads transfer"));
    QVERIFY(!inhibitor.held());  // asked, not yet answered
    inhibitor.release();
    QTest::qWait(500);
    QVERIFY(!inhibitor.held());
    QVERIFY(inhibitors().isEmpty());
    inhibitor.hold(QStringLiteral("Verified Downloads transfer"));
    QTRY_VERIFY(inhibitor.held());
    QCOMPARE(inhibitors().size(), 2);
    inhibitor.release();
    QTRY_VERIFY(inhibitors().isEmpty());
  }

  // logind's PrepareForSleep(true) or PrepareForShutdown(true) during a
  // copy: the item in hand stops and stays in Downloads, and the delay lock
  // goes at once, so the machine need not wait out logind's delay.
  void goingDownStopsTheCopyAndReleasesTheLocks_data() {
    QTest::addColumn<QString>("signal");
    QTest::newRow("sleep") << "PrepareForSleep";
    QTest::newRow("shutdown") << "PrepareForShutdown";
  }
  void goingDownStopsTheCopyAndReleasesTheLocks() {
    QFETCH(QString, signal);
    engine_->setPassItems({{"big.iso", 1'000'000'000, {}, true}});
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"},
                                     std::make_unique<larkferry::LogindInhibitor>(),
                                     std::make_unique<larkferry::LinuxSystemEvents>(), nullptr);
    model.start();
    QTRY_VERIFY(!model.busy());
    model.run(PassKind::now);
    QTRY_VERIFY(engine_->copyingUntilStopped());
    QTRY_COMPARE(inhibitors().size(), 2);
    QTest::qWait(200);  // the signal subscription is in place
    emitLogind(signal, true);
    QTRY_VERIFY(inhibitors().isEmpty());
    QTRY_VERIFY(!model.busy());
    QCOMPARE(engine_->stopsSeen(), 1);
    QVERIFY(model.activity().join('\n').contains("Stopped moving big.iso. It stays in Downloads."));
    // Back again: passes run as before.
    emitLogind(signal, false);
    engine_->setPassItems({});
    const int runs = engine_->count(Kind::run);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          model.run(PassKind::now);
          return engine_->count(Kind::run) > runs;
        }(),
        5000);
    QTRY_VERIFY(!model.busy());
  }

  void wakeFromSleepRefreshes() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"}, nullptr,
                                     std::make_unique<larkferry::LinuxSystemEvents>(), nullptr);
    model.start();
    QTRY_VERIFY(!model.busy());
    QTest::qWait(200);  // the signal subscription is in place
    const int reads = engine_->count(Kind::status);
    // Going to sleep sends the same signal with true, and that must not cause a status read; only
    // the false that follows on waking does.
    prepareForSleep(true);
    QTest::qWait(300);
    QCOMPARE(engine_->count(Kind::status), reads);
    prepareForSleep(false);
    QTRY_COMPARE(engine_->count(Kind::status), reads + 1);
  }

  void oneNotifyPerCondition() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"}, nullptr, nullptr,
                                     std::make_unique<larkferry::FreedesktopNotifier>());
    model.start();
    QTRY_VERIFY(!model.busy());
    const int before = notifyCalls();
    larkferry::TransferSummary failed;
    failed.failed = 2;
    engine_->setSummary(failed);
    for (int i = 0; i < 3; ++i) {
      model.run(PassKind::now);
      QTRY_VERIFY(!model.busy());
    }
    QTRY_COMPARE(notifyCalls(), before + 1);
    QTest::qWait(300);
    QCOMPARE(notifyCalls(), before + 1);
    QFile log(notifyLog_);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("Downloads need attention"));

    engine_->setStatus(larkferry::test::disconnectedStatus());
    for (int i = 0; i < 3; ++i) {
      model.refresh();
      QTRY_VERIFY(!model.status()->connected);
      QTest::qWait(50);
    }
    QTRY_COMPARE(notifyCalls(), before + 2);
    QTest::qWait(300);
    QCOMPARE(notifyCalls(), before + 2);

    // The share is back: "NAS unavailable" closes, by the id it was given.
    QVERIFY(!notifyLogText().contains(" CloseNotification "));
    engine_->setStatus(larkferry::test::connectedStatus());
    model.refresh();
    QTRY_VERIFY(model.status()->connected);
    QTRY_VERIFY(notifyLogText().contains(" CloseNotification "));
    QCOMPARE(notifyCalls(), before + 2);
  }

  void aMountTableChangeIsSeenAtOnce() {
    QTemporaryDir point;
    if (::mount("larkferry-test", point.path().toUtf8().constData(), "tmpfs", 0, "size=1m") != 0) {
      QSKIP("cannot mount a tmpfs here");
    }
    larkferry::LinuxSystemEvents events;
    QSignalSpy unmounted(&events, &larkferry::SystemEvents::unmounted);
    events.watch();
    QTest::qWait(200);
    QVERIFY(::umount(point.path().toUtf8().constData()) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(seen(unmounted, point.path()), 3000);
  }

  void autostartEntry() {
    QTemporaryDir config;
    larkferry::XdgAutostart item(config.path().toStdString(), "/opt/Lark Ferry/larkferry");
    QVERIFY(!item.enabled());
    // What runs at login is the user's to change alone, whatever the umask.
    const mode_t umask = ::umask(0);
    item.setEnabled(true);
    ::umask(umask);
    QVERIFY(item.enabled());
    struct stat status {};
    QVERIFY(::stat(item.entry().c_str(), &status) == 0);
    QCOMPARE(status.st_mode & 07777, mode_t{0644});
    QFile entry(QString::fromStdString(item.entry().string()));
    QCOMPARE(QString::fromStdString(item.entry().string()),
             config.path() + "/autostart/larkferry.desktop");
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    QVERIFY(text.contains("\nExec=\"/opt/Lark Ferry/larkferry\"\n"));
    entry.close();
    // Hidden=true in the entry means the user switched it off.
    QVERIFY(entry.open(QIODevice::Append));
    entry.write("Hidden=true\n");
    entry.close();
    QVERIFY(!item.enabled());
    item.setEnabled(false);
    QVERIFY(!QFile::exists(entry.fileName()));
    item.setEnabled(false);  // already off: fine
    // A folder that cannot be made gives the sentence to show.
    QFile blocker(config.path() + "/blocked");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    larkferry::XdgAutostart blocked((config.path() + "/blocked").toStdString(), "larkferry");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, blocked.setEnabled(true));
  }
};

// The guiless main supplies the event loop that D-Bus signals and QTRY polling need, without
// requiring a display.
QTEST_GUILESS_MAIN(LinuxServicesTest)
#include "linux_services_test.moc"
