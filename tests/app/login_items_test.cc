// SPDX-License-Identifier: GPL-3.0-or-later
// Login items: what "Open Login Items Settings…" starts on each desktop, and
// how the autostart entry is read, as each desktop's own settings leave it.

#include "app/login_items.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "app/desktop_services.h"

using larkferry::LoginItemsCommand;

Q_DECLARE_METATYPE(std::optional<larkferry::LoginItemsCommand>)

class LoginItemsTest : public QObject {
  Q_OBJECT

 private slots:
  void command_data() {
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<bool>("entryExists");
    QTest::addColumn<std::optional<LoginItemsCommand>>("expected");
    const QString entry = "/home/u/.config/autostart/larkferry.desktop";
    const auto at = [](const char* program) { return QStringLiteral("/usr/bin/") + program; };
    QTest::newRow("GNOME with its startup applications")
        << "GNOME" << QStringList{"gnome-session-properties", "gedit"} << true
        << std::optional(LoginItemsCommand{at("gnome-session-properties"), {}});
    QTest::newRow("Ubuntu's GNOME, named second")
        << "ubuntu:GNOME" << QStringList{"gnome-session-properties"} << false
        << std::optional(LoginItemsCommand{at("gnome-session-properties"), {}});
    QTest::newRow("stock GNOME: the entry in its editor")
        << "GNOME" << QStringList{"kate", "gnome-text-editor"} << true
        << std::optional(LoginItemsCommand{at("gnome-text-editor"), {entry}});
    QTest::newRow("KDE: its autostart settings")
        << "KDE" << QStringList{"kcmshell5", "systemsettings"} << true
        << std::optional(LoginItemsCommand{at("systemsettings"), {"kcm_autostart"}});
    QTest::newRow("KDE 5 without systemsettings")
        << "KDE" << QStringList{"kcmshell5"} << true
        << std::optional(LoginItemsCommand{at("kcmshell5"), {"kcm_autostart"}});
    QTest::newRow("Xfce, case aside")
        << "xfce" << QStringList{"xfce4-session-settings"} << true
        << std::optional(LoginItemsCommand{at("xfce4-session-settings"), {}});
    QTest::newRow("another desktop's settings are not used")
        << "XFCE" << QStringList{"gnome-session-properties", "mousepad"} << true
        << std::optional(LoginItemsCommand{at("mousepad"), {entry}});
    QTest::newRow("an unknown desktop: any editor")
        << "Sway" << QStringList{"kwrite"} << true
        << std::optional(LoginItemsCommand{at("kwrite"), {entry}});
    QTest::newRow("no entry to edit")
        << "Sway" << QStringList{"kwrite"} << false << std::optional<LoginItemsCommand>();
    QTest::newRow("nothing installed")
        << "GNOME" << QStringList{} << true << std::optional<LoginItemsCommand>();
  }
  void command() {
    QFETCH(QString, desktop);
    QFETCH(QStringList, installed);
    QFETCH(bool, entryExists);
    QFETCH(std::optional<LoginItemsCommand>, expected);
    const QSet<QString> found(installed.begin(), installed.end());
    const auto command = larkferry::loginItemsCommand(
        desktop, "/home/u/.config/autostart/larkferry.desktop", entryExists,
        [&](const QString& program) {
          return found.contains(program) ? QStringLiteral("/usr/bin/") + program : QString();
        });
    QCOMPARE(command.has_value(), expected.has_value());
    if (command) {
      QCOMPARE(command->program, expected->program);
      QCOMPARE(command->arguments, expected->arguments);
    }
  }

  // The entry as the desktops' settings leave it: an entry turned off but
  // kept says so by Hidden=true or X-GNOME-Autostart-enabled=false in its
  // [Desktop Entry] group; the same keys in another group say nothing.
  void entryReading_data() {
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("enabled");
    const QByteArray head = "[Desktop Entry]\nType=Application\nExec=larkferry\n";
    QTest::newRow("as written") << head + "X-GNOME-Autostart-enabled=true\n" << true;
    QTest::newRow("Hidden") << head + "Hidden=true\n" << false;
    QTest::newRow("Hidden, spaced") << head + "Hidden = true\n" << false;
    QTest::newRow("not Hidden") << head + "Hidden=false\n" << true;
    QTest::newRow("GNOME's switch off") << head + "X-GNOME-Autostart-enabled=false\n" << false;
    QTest::newRow("GNOME's switch on") << head + "X-GNOME-Autostart-enabled=true\n" << true;
    QTest::newRow("in another group")
        << head + "[Desktop Action quit]\nHidden=true\nX-GNOME-Autostart-enabled=false\n"
        << true;
    QTest::newRow("a key that only starts alike")
        << head + "X-GNOME-Autostart-enabled-later=false\n"
        << true;
  }
  void entryReading() {
    QFETCH(QByteArray, entry);
    QFETCH(bool, enabled);
    QTemporaryDir config;
    larkferry::XdgAutostart item(config.path().toStdString(), "larkferry");
    item.setEnabled(true);
    QFile file(QString::fromStdString(item.entry().string()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(entry);
    file.close();
    QCOMPARE(item.enabled(), enabled);
    // Start at Login, chosen again, writes an entry that is on.
    item.setEnabled(true);
    QVERIFY(item.enabled());
    QCOMPARE(item.settingsLocation(), file.fileName());
  }
};

QTEST_GUILESS_MAIN(LoginItemsTest)
#include "login_items_test.moc"
