// SPDX-License-Identifier: GPL-3.0-or-later
#include "qt_support/fake_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "app/nas_reconnect.h"
#include "records/user_settings.h"

namespace larkferry::test {

void FakeInhibitor::hold(const QString& why) {
  // Counts every call, even when already held, whereas release() counts only one that ends a hold:
  // two holds and two releases give holds 2, releases 1.
  ++holds;
  held_ = true;
  reason = why;
}

void FakeInhibitor::release() {
  if (!held_)
    return;
  ++releases;
  held_ = false;
}

void FakeNotifier::notify(const QString& key, const Notice& notice) {
  sent.push_back({notice.summary, notice.body, key, notice.kind});
}

void FakeNotifier::withdraw(const QString& key) {
  withdrawn << key;
}

void FakeLoginItem::setEnabled(bool value) {
  // Throws before the change, so a failed call leaves the old setting.
  if (failure)
    throw std::runtime_error(*failure);
  on = value;
}

FakeServices::FakeServices(const std::shared_ptr<FakeEngine>& engine, const QString& home,
                           std::unique_ptr<NASReconnect> reconnect) {
  services_.home = home.toStdString();
  services_.openEngine = engine->factory();
  // Without a given one, a reconnection that never finds a GVFS share.
  services_.reconnect =
      reconnect
          ? std::move(reconnect)
          : std::make_unique<NASReconnect>(
                [](const std::string&) { return false; },
                [](const std::string&, const std::string&) { return false; }, "/nonexistent-gvfs");
  services_.uptime = [] { return 1000.0; };
  auto fakeInhibitor = std::make_unique<FakeInhibitor>();
  auto fakeEvents = std::make_unique<FakeSystemEvents>();
  auto fakeNotifier = std::make_unique<FakeNotifier>();
  auto fakeLogin = std::make_unique<FakeLoginItem>();
  auto fakeConditions = std::make_unique<FakeConditions>();
  conditions = fakeConditions.get();
  inhibitor = fakeInhibitor.get();
  events = fakeEvents.get();
  notifier = fakeNotifier.get();
  loginItem = fakeLogin.get();
  services_.inhibitor = std::move(fakeInhibitor);
  services_.events = std::move(fakeEvents);
  services_.notifier = std::move(fakeNotifier);
  services_.loginItem = std::move(fakeLogin);
  services_.conditions = std::move(fakeConditions);
}

ModelServices FakeServices::take() {
  return std::move(services_);
}

QString settingsFile(const QString& home) {
  return QString::fromStdString(userSettingsFile(home.toStdString()).string());
}

void writeSettings(const QString& home, const QStringList& lines) {
  const QString path = settingsFile(home);
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  // Truncating makes each call replace the earlier settings instead of adding to them.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
  file.write("[General]\n");
  for (const QString& line : lines)
    file.write((line + "\n").toUtf8());
}

}  // namespace larkferry::test
