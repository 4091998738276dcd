// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications as the notification service receives them, against
// python3-dbusmock's notification daemon on a private session bus: the
// application's icon and desktop entry, the category and urgency, one
// notification per key replaced in place, closed when withdrawn, a body
// escaped for a service that reads markup, and a notification the user closed
// neither replaced nor closed again.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/desktop_services.h"
#include "qt_support/private_bus.h"

using larkferry::FreedesktopNotifier;
using larkferry::Notice;
using larkferry::test::startPrivateBus;
using larkferry::test::stopProcess;

namespace {

// One call the fake received: its method and its arguments.
struct Call {
  QString method;
  QVariantList arguments;

  quint32 replaces() const { return arguments.value(1).toUInt(); }
  QString summary() const { return arguments.value(3).toString(); }
  QString body() const { return arguments.value(4).toString(); }
  QVariantMap hints() const { return qdbus_cast<QVariantMap>(arguments.value(6)); }
};

QDBusMessage mockCall(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                        QStringLiteral("/org/freedesktop/Notifications"),
                                        QStringLiteral("org.freedesktop.DBus.Mock"), method);
}

}  // namespace

class NotificationsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> bus_;
  std::unique_ptr<QProcess> daemon_;

  // Every call of the fake, oldest first (GetCapabilities and the like left out).
  QList<Call> calls() {
    QList<Call> out;
    for (const QString& method : {QStringLiteral("Notify"), QStringLiteral("CloseNotification")}) {
      QDBusMessage ask = mockCall(QStringLiteral("GetMethodCalls"));
      ask << method;
      const QDBusMessage reply = QDBusConnection::sessionBus().call(ask);
      if (reply.type() != QDBusMessage::ReplyMessage)
        continue;
      const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
      list.beginArray();
      while (!list.atEnd()) {
        quint64 when = 0;
        QVariantList arguments;
        list.beginStructure();
        list >> when;
        list.beginArray();
        while (!list.atEnd()) {
          QDBusVariant value;
          list >> value;
          arguments << value.variant();
        }
        list.endArray();
        list.endStructure();
        out << Call{method, arguments};
        out.back().arguments.prepend(when);  // sorted on below, then dropped
      }
      list.endArray();
    }
    std::sort(out.begin(), out.end(), [](const Call& a, const Call& b) {
      return a.arguments.first().toULongLong() < b.arguments.first().toULongLong();
    });
    for (Call& call : out)
      call.arguments.removeFirst();
    return out;
  }

  QList<Call> callsOf(const QString& method) {
    QList<Call> out;
    for (const Call& call : calls()) {
      if (call.method == method)
        out << call;
    }
    return out;
  }

  void userCloses(quint32 id) {
    QDBusMessage emitted = mockCall(QStringLiteral("EmitSignal"));
    emitted << QStringLiteral("org.freedesktop.Notifications")
            << QStringLiteral("NotificationClosed") << QStringLiteral("uu")
            << QVariantList{QVariant::fromValue(id), QVariant::fromValue(2u)};
    const QDBusMessage reply = QDBusConnection::sessionBus().call(emitted);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
  }

 private slots:
  void initTestCase() {
    QString address;
    bus_ = startPrivateBus(dir_.path(), &address);
    if (!bus_)
      QSKIP("dbus-daemon cannot start here");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    daemon_ = std::make_unique<QProcess>();
    daemon_->start(QStringLiteral("/usr/bin/python3"),
                   {"-m", "dbusmock", "--session", "-t", "notification_daemon"});
    QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                 QStringLiteral("org.freedesktop.Notifications")),
                             15000);
  }

  void cleanupTestCase() {
    stopProcess(daemon_);
    stopProcess(bus_);
  }

  void init() {
    const QDBusMessage reply = QDBusConnection::sessionBus().call(mockCall("ClearCalls"));
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
  }

  void aNotificationNamesTheApplicationAndIsReplacedThenClosed() {
    FreedesktopNotifier notifier;
    notifier.notify("unavailable", Notice{Notice::Kind::problem, "NAS unavailable",
                                          "The NAS folder is unavailable."});
    notifier.notify("unavailable", Notice{Notice::Kind::problem, "NAS unavailable", "Still."});
    QTRY_COMPARE(callsOf("Notify").size(), 2);
    const Call first = callsOf("Notify").first();
    QCOMPARE(first.arguments.value(0).toString(), QStringLiteral("Larkferry"));
    QCOMPARE(first.replaces(), 0u);
    QCOMPARE(first.arguments.value(2).toString(), QStringLiteral("larkferry"));  // app_icon
    QCOMPARE(first.summary(), QStringLiteral("NAS unavailable"));
    QCOMPARE(first.arguments.value(7).toInt(), -1);  // the service's own timeout
    const QVariantMap hints = first.hints();
    QCOMPARE(hints.value("desktop-entry").toString(), QStringLiteral("larkferry"));
    QCOMPARE(hints.value("category").toString(), QStringLiteral("transfer.error"));
    QCOMPARE(hints.value("urgency").toInt(), 1);

    // The same key again, before the service has answered the first: the
    // notification shown is replaced, under its id, never shown twice.
    const quint32 id = callsOf("Notify").at(1).replaces();
    QVERIFY(id != 0);

    // Another key is a notification of its own; a summary of work done is low.
    notifier.notify("moved", Notice{Notice::Kind::done, "3 items moved, 1.65 GB freed", "…"});
    QTRY_COMPARE(callsOf("Notify").size(), 3);
    const Call moved = callsOf("Notify").at(2);
    QCOMPARE(moved.replaces(), 0u);
    QCOMPARE(moved.hints().value("category").toString(), QStringLiteral("transfer.complete"));
    QCOMPARE(moved.hints().value("urgency").toInt(), 0);

    // Withdrawn: closed by its id, once.
    notifier.withdraw("unavailable");
    notifier.withdraw("unavailable");
    QTRY_COMPARE(callsOf("CloseNotification").size(), 1);
    QCOMPARE(callsOf("CloseNotification").first().arguments.value(0).toUInt(), id);
    QTest::qWait(200);
    QCOMPARE(callsOf("CloseNotification").size(), 1);
  }

  // Withdrawn before the service answered: closed as soon as its id is known.
  void aWithdrawalBeforeTheAnswerClosesIt() {
    FreedesktopNotifier notifier;
    notifier.notify("attention", Notice{Notice::Kind::problem, "Downloads need attention", "…"});
    notifier.withdraw("attention");
    QTRY_COMPARE(callsOf("CloseNotification").size(), 1);
    QCOMPARE(callsOf("Notify").size(), 1);
  }

  // The service reads markup (the fake says "body-markup"): a file name is
  // escaped so that it shows as it is. The summary is plain text by the rules.
  void theBodyIsEscapedForMarkup() {
    FreedesktopNotifier notifier;
    notifier.notify(
        "held:a", Notice{Notice::Kind::problem, "A download is held", "<b>a & b</b>.iso is kept"});
    QTRY_COMPARE(callsOf("Notify").size(), 1);
    QCOMPARE(callsOf("Notify").first().body(),
             QStringLiteral("&lt;b&gt;a &amp; b&lt;/b&gt;.iso is kept"));
  }

  // Closed by the user: forgotten, so the next one under its key is new and
  // withdrawing it closes nothing.
  void aNotificationTheUserClosedIsForgotten() {
    FreedesktopNotifier notifier;
    notifier.notify("unavailable", Notice{Notice::Kind::problem, "NAS unavailable", "…"});
    QTRY_COMPARE(callsOf("Notify").size(), 1);
    notifier.notify("unavailable", Notice{Notice::Kind::problem, "NAS unavailable", "…"});
    QTRY_COMPARE(callsOf("Notify").size(), 2);
    const quint32 id = callsOf("Notify").at(1).replaces();
    QVERIFY(id != 0);
    userCloses(id);
    QTest::qWait(300);  // the signal has come
    notifier.withdraw("unavailable");
    notifier.notify("unavailable", Notice{Notice::Kind::problem, "NAS unavailable", "…"});
    QTRY_COMPARE(callsOf("Notify").size(), 3);
    QCOMPARE(callsOf("Notify").at(2).replaces(), 0u);
    QCOMPARE(callsOf("CloseNotification").size(), 0);
  }
};

QTEST_GUILESS_MAIN(NotificationsTest)
#include "notifications_test.moc"
