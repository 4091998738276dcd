// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/power_and_network.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace larkferry {
namespace {

const QString kNetworkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNetworkManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// A service that does not answer must not hold up the main thread for long.
constexpr int kTimeoutMs = 2000;

// NetworkManager's NMMetered: yes, and its guess yes (an Android hotspot
// announces itself so); unknown, no and guess no are not metered.
constexpr uint kMeteredYes = 1;
constexpr uint kMeteredGuessYes = 3;

bool isMetered(const QVariant& value) {
  const uint metered = value.toUInt();
  return metered == kMeteredYes || metered == kMeteredGuessYes;
}

// The property `name` of `interface` at `path` of `service`; invalid when
// the service or the property is not there.
QVariant systemProperty(const QString& service, const QString& path, const QString& interface,
                        const QString& name) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected())
    return {};
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, kProperties, "Get");
  call << interface << name;
  const QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return {};
  return reply.arguments().first().value<QDBusVariant>().variant();
}

bool readMetered() {
  return isMetered(
      systemProperty(kNetworkManager, kNetworkManagerPath, kNetworkManager, "Metered"));
}

bool readOnBattery() {
  return systemProperty(kUPower, kUPowerPath, kUPower, "OnBattery").toBool();
}

}  // namespace

SystemPowerAndNetwork::SystemPowerAndNetwork(QObject* parent) : PowerAndNetwork(parent) {}

void SystemPowerAndNetwork::watch() {
  if (watching_)
    return;
  watching_ = true;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected()) {
    for (const auto& [service, path] :
         {std::pair{kNetworkManager, kNetworkManagerPath}, std::pair{kUPower, kUPowerPath}}) {
      bus.connect(service, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    }
    auto* watcher = new QDBusServiceWatcher(this);
    watcher->setConnection(bus);
    watcher->addWatchedService(kNetworkManager);
    watcher->addWatchedService(kUPower);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &SystemPowerAndNetwork::read);
  }
  read();
}

void SystemPowerAndNetwork::read() {
  set(readMetered(), readOnBattery());
}

void SystemPowerAndNetwork::onPropertiesChanged(const QString& interface,
                                                const QVariantMap& changed,
                                                const QStringList& invalidated) {
  if (interface == kNetworkManager &&
      (changed.contains("Metered") || invalidated.contains("Metered"))) {
    set(changed.contains("Metered") ? isMetered(changed.value("Metered")) : readMetered(),
        onBattery_);
  } else if (interface == kUPower &&
             (changed.contains("OnBattery") || invalidated.contains("OnBattery"))) {
    set(metered_,
        changed.contains("OnBattery") ? changed.value("OnBattery").toBool() : readOnBattery());
  }
}

void SystemPowerAndNetwork::set(bool metered, bool onBattery) {
  if (metered == metered_ && onBattery == onBattery_)
    return;
  metered_ = metered;
  onBattery_ = onBattery;
  emit changed();
}

std::optional<QString> automaticPassWait(const PowerAndNetwork& conditions, bool waitWhenMetered,
                                         bool waitOnBattery) {
  if (waitWhenMetered && conditions.metered())
    return QStringLiteral("Waiting: the network connection is metered");
  if (waitOnBattery && conditions.onBattery())
    return QStringLiteral("Waiting: the computer is on battery");
  return std::nullopt;
}

}  // namespace larkferry
