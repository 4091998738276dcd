// One instance per user: the second asks the first to show its window; a lock
// left by a killed instance does not block the next launch.

#include "ui/single_instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QLockFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace larkferry::ui;

class SingleInstanceTest : public QObject {
  Q_OBJECT

  QTemporaryDir runtime_;

 private slots:
  void init() {
    QVERIFY(runtime_.isValid());
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    QFile::remove(SingleInstance::lockPath());
    QFile::remove(SingleInstance::socketPath());
  }

  void firstClaims() {
    SingleInstance first;
    QVERIFY(first.claim());
    QVERIFY(QFile::exists(SingleInstance::socketPath()));
    QVERIFY(SingleInstance::socketPath().startsWith(runtime_.path()));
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
    SingleInstance next;
    QVERIFY(next.claim());
  }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
