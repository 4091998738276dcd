// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Whether the network connection is metered (a phone's hotspot, a mobile
// plan) and whether the computer runs on battery, as the desktop's services
// say: automatic passes wait on either, as the user chose, while a pass the
// user asks for still runs. Behind an interface, so that the model's tests
// can set either at will. Every member is called on the main thread.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace larkferry {

class PowerAndNetwork : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Reads both and starts following them; before it, both are false and
  // nothing is emitted.
  virtual void watch() = 0;
  virtual bool metered() const = 0;
  virtual bool onBattery() const = 0;

 signals:
  // metered() or onBattery() changed.
  void changed();
};

// NetworkManager's Metered property (yes, or its guess yes) and UPower's
// OnBattery, on the system bus, each read at watch() and again whenever the
// service says it changed or the service comes or goes. A service that is
// not there (no system bus, no NetworkManager, no UPower) answers false.
class SystemPowerAndNetwork : public PowerAndNetwork {
  Q_OBJECT
 public:
  explicit SystemPowerAndNetwork(QObject* parent = nullptr);
  void watch() override;
  bool metered() const override { return metered_; }
  bool onBattery() const override { return onBattery_; }

 private slots:
  void onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated);
  void read();

 private:
  void set(bool metered, bool onBattery);

  bool watching_ = false;
  bool metered_ = false;
  bool onBattery_ = false;
};

// Why an automatic pass waits now, for the status line ("Waiting: the network
// connection is metered"); nothing when it may run. `waitWhenMetered` and
// `waitOnBattery` are the user's settings (records/user_settings.h).
std::optional<QString> automaticPassWait(const PowerAndNetwork& conditions, bool waitWhenMetered,
                                         bool waitOnBattery);

}  // namespace larkferry
