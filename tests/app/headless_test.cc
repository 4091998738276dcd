// SPDX-License-Identifier: GPL-3.0-or-later
// The headless mode: the model on a plain event loop with its activity lines
// on an output, and SIGTERM through the quit rule. End to end on the real
// engine with the loopback SMB share: a finished download moves.

#include "app/headless.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>

#include "app/transfer_model.h"
#include "engine/engine.h"
#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"
#include "qt_support/loopback_share.h"

using larkferry::HeadlessRun;
using larkferry::TransferModel;
using larkferry::test::FakeEngine;

namespace {

// An output the test reads back.
struct Output {
  Output() : file(std::tmpfile()) {}
  ~Output() { std::fclose(file); }
  QString text() const {
    std::fflush(file);
    QString out;
    std::rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      out += QString::fromUtf8(buffer, static_cast<qsizetype>(got));
    }
    std::fseek(file, 0, SEEK_END);
    return out;
  }
  std::FILE* file;
};

}  // namespace

class HeadlessTest : public QObject {
  Q_OBJECT

 private slots:
  void sigtermWhileIdleQuitsAtOnce() {
    auto engine = std::make_shared<FakeEngine>();
    engine->setStatus(larkferry::test::connectedStatus());
    QTemporaryDir home;
    larkferry::test::writeSettings(home.path(), {"AutomaticDownloadsTransfer=false"});
    larkferry::test::FakeServices services(engine, home.path());
    TransferModel model(services.take());
    Output output;
    HeadlessRun run(model, output.file);
    QSignalSpy quitting(&run, &HeadlessRun::quitting);
    model.start();
    QTRY_VERIFY(!model.busy());
    QTRY_VERIFY(output.text().contains("  Local Downloads stays on this computer."));
    raise(SIGTERM);
    QTRY_COMPARE(quitting.size(), 1);
  }

  void sigtermDuringAPassStopsItAndQuits() {
    auto engine = std::make_shared<FakeEngine>();
    engine->setStatus(larkferry::test::connectedStatus());
    engine->setPassItems({{"a.iso", 10, {"Moved a.iso."}}, {"b.iso", 10, {"Moved b.iso."}}});
    engine->holdPasses();
    QTemporaryDir home;
    larkferry::test::FakeServices services(engine, home.path());
    TransferModel model(services.take());
    Output output;
    HeadlessRun run(model, output.file);
    QSignalSpy quitting(&run, &HeadlessRun::quitting);
    model.start();  // automatic: the first pass at once
    QTRY_VERIFY(engine->passWaiting());
    raise(SIGTERM);
    QTRY_VERIFY(model.quitting());
    // Held before its first item, the pass has no transfer to wait for.
    QVERIFY(!output.text().contains(larkferry::kQuitLaterLine));
    QTest::qWait(100);
    QCOMPARE(quitting.size(), 0);  // the pass goes on
    engine->release();
    QTRY_COMPARE(quitting.size(), 1);
    QVERIFY(!model.busy());
    QCOMPARE(engine->stopsSeen(), 1);
    // No new pass starts after the quit request, not even from a tick.
    model.tick();
    QTest::qWait(100);
    QCOMPARE(engine->count(FakeEngine::Call::Kind::run), 1);
  }

  void aFinishedDownloadMovesToTheShare() {
    LARKFERRY_QT_REQUIRE_SMB(share);
    QTemporaryDir home;
    const QString destination = prepareHome(home.path(), share.folder);
    const QString item = home.path() + "/Downloads/report.pdf";
    {
      QFile file(item);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(QByteArray(200'000, 'r'));
    }
    // Finished an hour ago: quiet for longer than the 30 seconds asked.
    const timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    QVERIFY(utimes(item.toUtf8().constData(), old) == 0);
    larkferry::test::writeSettings(home.path(),
                                   {"DownloadsWaitMinutes=0", "DownloadsCheckSeconds=5"});

    // The real services, as `larkferry --headless` has them; with no system
    // bus here the inhibitor and the wake signal silently do nothing.
    larkferry::ModelServices services;
    services.home = home.path().toStdString();
    TransferModel model(std::move(services));
    Output output;
    HeadlessRun run(model, output.file);
    model.start();
    const QString published = destination + "/report.pdf";
    // The engine lets an item sit unchanged for 30 seconds before it moves;
    // the rest is a real move on the share, which a loaded machine slows.
    QTRY_VERIFY_WITH_TIMEOUT(output.text().contains("Moved report.pdf"), 180'000);
    QTRY_VERIFY(!model.busy());
    QVERIFY2(QFileInfo(published).size() == 200'000, qPrintable(output.text()));
    QVERIFY(!QFileInfo::exists(item));
    QVERIFY(output.text().contains("1 moved"));
    QVERIFY(QDir(destination).removeRecursively());
  }

  void anUnmountedShareIsReconnectedSilently() {
    LARKFERRY_QT_REQUIRE_SMB(share);
    QTemporaryDir home;
    const QString destination = prepareHome(home.path(), share.folder);
    larkferry::test::writeSettings(home.path(), {"AutomaticDownloadsTransfer=false"});
    larkferry::ModelServices services;
    services.home = home.path().toStdString();
    TransferModel model(std::move(services));
    Output output;
    HeadlessRun run(model, output.file);
    model.start();
    QTRY_VERIFY(!model.busy());
    QTRY_VERIFY(model.status().has_value());
    QVERIFY(model.status()->connected);
    QTest::qWait(300);  // the unmount watch is running

    // The share folder goes away; its unmount event reads the status, which
    // mounts the share again and finds it connected.
    share.unmount();
    QTRY_VERIFY_WITH_TIMEOUT(output.text().contains("  Reconnected to the NAS."), 30'000);
    QTRY_VERIFY(model.status()->connected);
    QVERIFY(QFileInfo(destination).isDir());
    QVERIFY(QDir(destination).removeRecursively());
  }

 private:
  // A home with Downloads and the engine's state in it, and a fresh folder on
  // the share as the NAS folder; returns that folder.
  QString prepareHome(const QString& home, const QString& shareFolder) {
    // The engine's state folder follows XDG_DATA_HOME: keep it in the test's home.
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toUtf8());
    const QString destination =
        shareFolder + "/" + QString("headless-%1-%2").arg(getpid()).arg(++folders_);
    if (!QDir().mkpath(destination) || !QDir().mkpath(home + "/Downloads"))
      return {};
    auto engine = larkferry::openEngine({home.toStdString(), std::nullopt, {}});
    engine->setDestination(destination.toStdString());
    return destination;
  }

  int folders_ = 0;
};

QTEST_GUILESS_MAIN(HeadlessTest)
#include "headless_test.moc"
