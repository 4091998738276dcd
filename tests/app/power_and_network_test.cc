// SPDX-License-Identifier: GPL-3.0-or-later
// Metered networks and battery power as the desktop's services tell them:
// python3-dbusmock's NetworkManager and UPower templates on a private system
// bus, their properties changed as the real services change them, the
// services missing, coming and going; and the rule that makes an automatic
// pass wait.

#include "app/power_and_network.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "qt_support/private_bus.h"

using larkferry::automaticPassWait;
using larkferry::PowerAndNetwork;
using larkferry::SystemPowerAndNetwork;
using larkferry::test::startPrivateBus;
using larkferry::test::stopProcess;

namespace {

const QString kNetworkManager = "org.freedesktop.NetworkManager";
const QString kUPower = "org.freedesktop.UPower";

bool registered(const QString& service) {
  return QDBusConnection::systemBus().interface()->isServiceRegistered(service);
}

// A method of dbusmock's control interface, or of the standard properties one.
QDBusMessage callMock(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
  call.setArguments(arguments);
  return QDBusConnection::systemBus().call(call);
}

// Stands in for either service in the rule's tests.
class Conditions : public PowerAndNetwork {
 public:
  Conditions(bool metered, bool onBattery) : metered_(metered), onBattery_(onBattery) {}
  void watch() override {}
  bool metered() const override { return metered_; }
  bool onBattery() const override { return onBattery_; }

 private:
  bool metered_;
  bool onBattery_;
};

}  // namespace

class PowerAndNetworkTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> systemBus_;
  std::unique_ptr<QProcess> networkManager_;
  std::unique_ptr<QProcess> upower_;

  // The template's service on the private system bus, up and answering.
  std::unique_ptr<QProcess> startMock(const QString& templateName, const QString& service,
                                      const QString& parameters = {}) {
    auto mock = std::make_unique<QProcess>();
    QStringList arguments{"-m", "dbusmock", "--system", "-t", templateName};
    if (!parameters.isEmpty())
      arguments << "-p" << parameters;
    mock->start("/usr/bin/python3", arguments);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(registered(service), 15000); }();
    return mock;
  }

  void setMetered(QVariant value, bool add = false) {
    const QDBusMessage reply =
        add ? callMock(kNetworkManager, "/org/freedesktop/NetworkManager",
                       "org.freedesktop.DBus.Mock", "AddProperty",
                       {kNetworkManager, "Metered", QVariant::fromValue(QDBusVariant(value))})
            : callMock(kNetworkManager, "/org/freedesktop/NetworkManager",
                       "org.freedesktop.DBus.Properties", "Set",
                       {kNetworkManager, "Metered", QVariant::fromValue(QDBusVariant(value))});
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
  }

  void setOnBattery(bool on) {
    const QDBusMessage reply =
        callMock(kUPower, "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Set",
                 {kUPower, "OnBattery", QVariant::fromValue(QDBusVariant(on))});
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
  }

 private slots:
  void initTestCase() {
    QString address;
    QDir(dir_.path()).mkpath("system");
    systemBus_ = startPrivateBus(dir_.path() + "/system", &address);
    QVERIFY(systemBus_ && !address.isEmpty());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
  }

  void cleanup() {
    stopProcess(networkManager_);
    stopProcess(upower_);
    QTRY_VERIFY(!registered(kNetworkManager) && !registered(kUPower));
  }

  void cleanupTestCase() { stopProcess(systemBus_); }

  void withoutTheServicesNothingWaits() {
    SystemPowerAndNetwork conditions;
    QSignalSpy changed(&conditions, &PowerAndNetwork::changed);
    conditions.watch();
    QVERIFY(!conditions.metered());
    QVERIFY(!conditions.onBattery());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(automaticPassWait(conditions, true, true), std::nullopt);
  }

  void meteredFollowsNetworkManager() {
    networkManager_ = startMock("networkmanager", kNetworkManager);
    setMetered(QVariant::fromValue(uint(2)), true);  // no
    SystemPowerAndNetwork conditions;
    QSignalSpy changed(&conditions, &PowerAndNetwork::changed);
    conditions.watch();
    QVERIFY(!conditions.metered());

    // Yes, guess yes (a phone's hotspot), unknown, guess no.
    for (const auto& [value, metered] :
         {std::pair{1u, true}, std::pair{3u, true}, std::pair{0u, false}, std::pair{4u, false}}) {
      setMetered(QVariant::fromValue(uint(value)));
      QTRY_COMPARE(conditions.metered(), metered);
    }
    QCOMPARE(changed.count(), 2);  // on at 1, off at 0
  }

  void batteryFollowsUPower() {
    upower_ = startMock("upower", kUPower, R"({"OnBattery": true})");
    SystemPowerAndNetwork conditions;
    conditions.watch();
    QVERIFY(conditions.onBattery());
    QVERIFY(!conditions.metered());  // no NetworkManager
    QSignalSpy changed(&conditions, &PowerAndNetwork::changed);
    setOnBattery(false);
    QTRY_VERIFY(!conditions.onBattery());
    setOnBattery(true);
    QTRY_VERIFY(conditions.onBattery());
    QCOMPARE(changed.count(), 2);
  }

  void aServiceThatComesOrGoesIsReadAgain() {
    SystemPowerAndNetwork conditions;
    conditions.watch();
    QVERIFY(!conditions.onBattery());
    upower_ = startMock("upower", kUPower, R"({"OnBattery": true})");
    QTRY_VERIFY(conditions.onBattery());
    stopProcess(upower_);
    QTRY_VERIFY(!conditions.onBattery());
  }

  void theSettingsChooseWhatMakesAPassWait_data() {
    QTest::addColumn<bool>("metered");
    QTest::addColumn<bool>("onBattery");
    QTest::addColumn<bool>("waitWhenMetered");
    QTest::addColumn<bool>("waitOnBattery");
    QTest::addColumn<QString>("reason");  // empty: the pass runs
    const QString meteredReason = "Waiting: the network connection is metered";
    const QString batteryReason = "Waiting: the computer is on battery";
    QTest::newRow("metered, waits") << true << false << true << false << meteredReason;
    QTest::newRow("metered, setting off") << true << false << false << false << QString();
    QTest::newRow("battery, setting off (default)") << false << true << true << false << QString();
    QTest::newRow("battery, waits") << false << true << false << true << batteryReason;
    QTest::newRow("both: metered told first") << true << true << true << true << meteredReason;
    QTest::newRow("neither") << false << false << true << true << QString();
  }

  void theSettingsChooseWhatMakesAPassWait() {
    QFETCH(bool, metered);
    QFETCH(bool, onBattery);
    QFETCH(bool, waitWhenMetered);
    QFETCH(bool, waitOnBattery);
    QFETCH(QString, reason);
    const Conditions conditions(metered, onBattery);
    const std::optional<QString> wait =
        automaticPassWait(conditions, waitWhenMetered, waitOnBattery);
    QCOMPARE(wait.value_or(QString()), reason);
  }
};

QTEST_GUILESS_MAIN(PowerAndNetworkTest)
#include "power_and_network_test.moc"
