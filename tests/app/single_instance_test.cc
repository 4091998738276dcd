// SPDX-License-Identifier: GPL-3.0-or-later
// One instance per user, in every mode: the second launch finds the first (a
// tray launch asks it to show its window; otherwise one line names it and the
// launch ends with 1); a lock left by a killed instance does not block the
// next launch. The launches are the real application, as a user starts it.

#include "app/single_instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <utility>

using namespace larkferry;

class SingleInstanceTest : public QObject {
  Q_OBJECT

  QTemporaryDir runtime_;
  QTemporaryDir home_;

  // The application with `arguments`, in the test's home and runtime folder,
  // away from any bus.
  std::unique_ptr<QProcess> launch(const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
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
    process->setProcessEnvironment(environment);
    process->start(LARKFERRY_APP, arguments);
    return process;
  }

  // Waits until the first instance listens.
  static bool listening() {
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(SingleInstance::socketPath())) {
      if (waited.elapsed() > 30'000)
        return false;
      QTest::qWait(50);
    }
    return true;
  }

  // A second launch that ends by itself: its status and standard error.
  static std::pair<int, QString> endsAlone(QProcess& second) {
    if (!second.waitForFinished(30'000))
      return {-1, QStringLiteral("still running")};
    return {second.exitCode(), QString::fromUtf8(second.readAllStandardError())};
  }

  void stop(QProcess& first) {
    first.terminate();
    QVERIFY(first.waitForFinished(30'000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
  }

 private slots:
  void init() {
    QVERIFY(runtime_.isValid());
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    QVERIFY(home_.isValid());
    QFile::remove(SingleInstance::lockPath());
    QFile::remove(SingleInstance::socketPath());
  }

  void firstClaims() {
    SingleInstance first(SingleInstance::Front::tray);
    QVERIFY(first.claim().first);
    QVERIFY(QFile::exists(SingleInstance::socketPath()));
    QVERIFY(SingleInstance::socketPath().startsWith(runtime_.path()));
  }

  // A service (headless) running: a second service and a tray launch both say
  // so and end with 1.
  void besideAHeadlessInstance() {
    const auto first = launch({"--headless"});
    QVERIFY(listening());
    const QString line =
        SingleInstance::alreadyRunningLine(first->processId()) + QStringLiteral("\n");
    for (const QStringList& arguments : {QStringList{"--headless"}, QStringList{}}) {
      const auto second = launch(arguments);
      QCOMPARE(endsAlone(*second), std::make_pair(1, line));
      QCOMPARE(second->readAllStandardOutput(), QByteArray());
    }
    QCOMPARE(first->state(), QProcess::Running);
    stop(*first);
  }

  // The tray application running: a tray launch shows its window and ends
  // with 0; a headless launch says it runs and ends with 1.
  void besideATrayInstance() {
    const auto first = launch({});
    QVERIFY(listening());
    const auto tray = launch({});
    QCOMPARE(endsAlone(*tray), std::make_pair(0, QString()));
    const auto headless = launch({"--headless"});
    QCOMPARE(endsAlone(*headless),
             std::make_pair(
                 1, SingleInstance::alreadyRunningLine(first->processId()) + QStringLiteral("\n")));
    QCOMPARE(first->state(), QProcess::Running);
    stop(*first);
  }

  // A lock whose process is gone, and its socket file, are taken over.
  void staleLockDoesNotBlock() {
    const pid_t child = fork();
    if (child == 0)
      _exit(0);
    waitpid(child, nullptr, 0);
    {
      QFile lock(SingleInstance::lockPath());
      QVERIFY(lock.open(QIODevice::WriteOnly));
      lock.write(QByteArray::number(child) + '\n' + QCoreApplication::applicationName().toUtf8() +
                 '\n' + QSysInfo::machineHostName().toUtf8() + '\n');
    }
    QFile socket(SingleInstance::socketPath());
    QVERIFY(socket.open(QIODevice::WriteOnly));
    socket.close();
    SingleInstance next(SingleInstance::Front::headless);
    QVERIFY(next.claim().first);
  }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
