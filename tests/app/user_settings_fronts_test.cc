// SPDX-License-Identifier: GPL-3.0-or-later
// The application's side of the settings table (tests/support/settings_table.h;
// larkferryctl's side is tests/user_settings_test.cc): QSettings reads every
// value of each file as the shared reader does, and the model takes the
// settings the table gives and logs each problem once.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>
#include <set>

#include "app/transfer_model.h"
#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"
#include "records/user_settings.h"
#include "support/settings_table.h"

using larkferry::IniValue;
using larkferry::TransferModel;
using larkferry::test::FakeEngine;
using larkferry::test::FakeServices;
using larkferry::test::SettingsRow;

Q_DECLARE_METATYPE(const SettingsRow*)

class UserSettingsFrontsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> home_;

  void writeFile(const std::string& text) {
    const QString path = larkferry::test::settingsFile(home_->path());
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
  }

  static void rows() {
    QTest::addColumn<const SettingsRow*>("row");
    for (const SettingsRow& row : larkferry::test::settingsRows())
      QTest::newRow(row.name) << &row;
  }

 private slots:
  void init() { home_ = std::make_unique<QTemporaryDir>(); }
  void cleanup() { home_.reset(); }

  void qsettingsReadsEachValueAlike_data() { rows(); }
  void qsettingsReadsEachValueAlike() {
    QFETCH(const SettingsRow*, row);
    writeFile(row->file);
    QSettings qt(larkferry::test::settingsFile(home_->path()), QSettings::IniFormat);
    std::set<std::string> qtKeys;
    for (const QString& key : qt.childKeys())
      qtKeys.insert(key.toStdString());
    const std::map<std::string, IniValue> ours = larkferry::readGeneralSection(row->file);
    std::set<std::string> ourKeys;
    for (const auto& [key, value] : ours) {
      ourKeys.insert(key);
      // QSettings reads an unquoted comma as a list; the reader keeps it whole.
      if (value.list) {
        QCOMPARE(qt.value(QString::fromStdString(key)).metaType().id(), QMetaType::QStringList);
        continue;
      }
      QCOMPARE(qt.value(QString::fromStdString(key)).toString().toStdString(), value.text);
    }
    QCOMPARE(ourKeys, qtKeys);
  }

  // What the application stores reads back unchanged, whatever else the file holds.
  void whatQSettingsWritesReadsBack() {
    writeFile("; kept by hand\n[Window]\nGeometry=@ByteArray(abc)\n");
    {
      QSettings qt(larkferry::test::settingsFile(home_->path()), QSettings::IniFormat);
      qt.setValue(larkferry::setting::automatic.key, false);
      qt.setValue(larkferry::setting::automaticallyReconnects.key, true);
      qt.setValue(larkferry::setting::notifications.key, false);
      qt.setValue(larkferry::setting::waitMinutes.key, 0.25);
      qt.setValue(larkferry::setting::checkSeconds.key, 3600.0);
      qt.setValue(QStringLiteral("Odd key=;\"x\""), QStringLiteral(" a, \"b\"; c\n"));
    }
    const larkferry::SettingsReading reading =
        larkferry::readUserSettings(larkferry::userSettingsFile(home_->path().toStdString()));
    QVERIFY(reading.problems.empty());
    QCOMPARE(reading.settings, (larkferry::UserSettings{.automatic = false,
                                                        .automaticallyReconnects = true,
                                                        .notifies = false,
                                                        .waitMinutes = 0.25,
                                                        .checkSeconds = 3600}));
    QFile file(larkferry::test::settingsFile(home_->path()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const std::map<std::string, IniValue> values =
        larkferry::readGeneralSection(file.readAll().toStdString());
    QCOMPARE(values.at("Odd key=;\"x\"").text, std::string(" a, \"b\"; c\n"));
  }

  void modelTakesTheTablesSettingsAndLogsEachProblemOnce_data() { rows(); }
  void modelTakesTheTablesSettingsAndLogsEachProblemOnce() {
    QFETCH(const SettingsRow*, row);
    writeFile(row->file);
    auto engine = std::make_shared<FakeEngine>();
    engine->setStatus(larkferry::test::connectedStatus());
    FakeServices services(engine, home_->path());
    TransferModel model(services.take());
    QCOMPARE(model.automatic(), row->settings.automatic);
    QCOMPARE(model.automaticallyReconnects(), row->settings.automaticallyReconnects);
    QCOMPARE(model.notifies(), row->settings.notifies);
    QCOMPARE(model.waitMinutes(), row->settings.waitMinutes);
    QCOMPARE(model.checkSeconds(), row->settings.checkSeconds);

    model.start();
    QTRY_VERIFY(!model.busy());
    QStringList expected;
    for (const larkferry::SettingProblem& problem : row->problems)
      expected << QString::fromStdString(problem.sentence());
    QStringList told;
    for (const QString& line : model.activity()) {
      const QString message = line.section(QStringLiteral("  "), 1);
      if (message.contains(QStringLiteral("in Larkferry.conf")))
        told << message;
    }
    QCOMPARE(told, expected);
  }
};

QTEST_GUILESS_MAIN(UserSettingsFrontsTest)
#include "user_settings_fronts_test.moc"
