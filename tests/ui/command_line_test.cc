// SPDX-License-Identifier: GPL-3.0-or-later
// The application's command line, as a user types it: an option it does not
// know is told with the usage and status 2, in either mode; the headless mode
// sends a user without a NAS folder to larkferryctl, not to a window. The
// real application, in the test's own home, away from any bus.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class CommandLineTest : public QObject {
  Q_OBJECT

  QTemporaryDir runtime_;
  QTemporaryDir home_;

  QProcessEnvironment environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home_.path());
    environment.insert("XDG_RUNTIME_DIR", runtime_.path());
    environment.insert("XDG_CONFIG_HOME", home_.path() + "/.config");
    environment.insert("XDG_DATA_HOME", home_.path() + "/.local/share");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    return environment;
  }

 private slots:
  void unknownArgumentsAreRefusedWithTheUsage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("told");
    QTest::newRow("an unknown option")
        << QStringList{"--bogus"} << "larkferry: unknown option --bogus.";
    QTest::newRow("a short one") << QStringList{"-x"} << "larkferry: unknown option -x.";
    QTest::newRow("headless, then an unknown option")
        << QStringList{"--headless", "--bogus"} << "larkferry: unknown option --bogus.";
    QTest::newRow("an argument") << QStringList{"Downloads"}
                                 << "larkferry: unexpected argument Downloads.";
  }
  void unknownArgumentsAreRefusedWithTheUsage() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, told);
    QProcess app;
    app.setProcessEnvironment(environment());
    app.start(LARKFERRY_APP, arguments);
    QVERIFY(app.waitForFinished(30'000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 2);
    const QString error = QString::fromUtf8(app.readAllStandardError());
    QVERIFY2(error.startsWith(told + "\n\nUsage: larkferry [--headless] [--help] [--version]\n"),
             qPrintable(error));
    QCOMPARE(app.readAllStandardOutput(), QByteArray());
  }

  void helpAndVersionStillAnswer() {
    for (const char* option : {"--help", "-h", "--version"}) {
      QProcess app;
      app.setProcessEnvironment(environment());
      app.start(LARKFERRY_APP, {option});
      QVERIFY(app.waitForFinished(30'000));
      QCOMPARE(app.exitCode(), 0);
      QVERIFY2(!app.readAllStandardOutput().isEmpty(), option);
    }
  }

  // A fresh home has no NAS folder: the headless line says how to choose one
  // from the command line, and names no Settings window.
  void headlessSendsTheUserToTheCommandLine() {
    QVERIFY(QDir(home_.path()).mkpath("Downloads"));
    QProcess app;
    app.setProcessEnvironment(environment());
    app.start(LARKFERRY_APP, {"--headless"});
    QVERIFY(app.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += app.readAllStandardOutput()).contains("set-destination"),
                             30'000);
    app.terminate();
    QVERIFY(app.waitForFinished(30'000));
    out += app.readAllStandardOutput();
    QVERIFY2(out.contains("Choose your NAS downloads folder with larkferryctl set-destination "
                          "PATH. Local downloads remain on this computer until then."),
             out.constData());
    QVERIFY2(!out.contains("Settings"), out.constData());
    QCOMPARE(app.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
