// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Stand-ins for the model's Linux services (sleep inhibitor, system events,
// notifications, login item, metered connection and battery) and a helper
// that builds a model's services around a FakeEngine. The test keeps plain
// pointers to the fakes; the model owns them.
//
//   auto fake = std::make_shared<test::FakeEngine>();
//   test::FakeServices services(fake, home.path());
//   TransferModel model(services.take());
//   emit services.events->unmounted("/mnt/nas");

#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/power_and_network.h"
#include "app/transfer_model.h"
#include "qt_support/fake_engine.h"

namespace larkferry::test {

class FakeInhibitor : public SleepInhibitor {
 public:
  void hold(const QString& reason) override;
  void release() override;
  bool held() const override { return held_; }
  int holds = 0;
  int releases = 0;
  QString reason;

 private:
  bool held_ = false;
};

class FakeSystemEvents : public SystemEvents {
  Q_OBJECT
 public:
  void watch() override { ++watches; }
  int watches = 0;
};

class FakeNotifier : public Notifier {
 public:
  void notify(const QString& key, const Notice& notice) override;
  void withdraw(const QString& key) override;
  struct Sent {
    QString summary;
    QString body;
    QString key;
    Notice::Kind kind = Notice::Kind::problem;
  };
  std::vector<Sent> sent;
  QStringList withdrawn;  // keys, oldest first
};

class FakeLoginItem : public LoginItem {
 public:
  bool enabled() const override { return on; }
  void setEnabled(bool value) override;
  QString settingsLocation() const override { return location; }
  bool on = false;
  QString location = QStringLiteral("/tmp/autostart/larkferry.desktop");
  std::optional<std::string> failure;  // setEnabled throws it while set
};

// A metered connection and battery power at the test's command.
class FakeConditions : public PowerAndNetwork {
  Q_OBJECT
 public:
  void watch() override { ++watches; }
  bool metered() const override { return meteredNow; }
  bool onBattery() const override { return onBatteryNow; }
  // Sets both and says so, as the services would.
  void set(bool metered, bool onBattery) {
    meteredNow = metered;
    onBatteryNow = onBattery;
    emit changed();
  }
  int watches = 0;
  bool meteredNow = false;
  bool onBatteryNow = false;
};

// Services for a model over `engine`, with `home` as the user's home (its
// settings file is home/.config/Larkferry/Larkferry.conf) and fakes for the
// rest. `reconnect` replaces the default NASReconnect when given.
class FakeServices {
 public:
  FakeServices(const std::shared_ptr<FakeEngine>& engine, const QString& home,
               std::unique_ptr<NASReconnect> reconnect = nullptr);
  // The services to hand to the model (once).
  ModelServices take();

  FakeInhibitor* inhibitor;
  FakeSystemEvents* events;
  FakeNotifier* notifier;
  FakeLoginItem* loginItem;
  FakeConditions* conditions;

 private:
  ModelServices services_;
};

// Writes `lines` as the [General] section of the settings file under `home`.
void writeSettings(const QString& home, const QStringList& lines);
// The settings file under `home`.
QString settingsFile(const QString& home);

}  // namespace larkferry::test
