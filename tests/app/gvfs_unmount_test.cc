// SPDX-License-Identifier: GPL-3.0-or-later
// Unmounts of the real GVFS/SMB share, as the application's system events
// see them: GVFS's mount tracker on the session bus names the share's folder
// at once, and the model reads the status on it. (The kernel's mount table:
// tests/app/linux_services_test.cc.) On the shares' own session bus, where
// GVFS runs.

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/desktop_services.h"
#include "app/transfer_model.h"
#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"
#include "qt_support/loopback_share.h"

using larkferry::LinuxSystemEvents;
using larkferry::SystemEvents;
using larkferry::TransferModel;
using larkferry::test::FakeEngine;
using Kind = FakeEngine::Call::Kind;

namespace {

// Whether `spy` has an unmount of `mountPoint` (other mounts of the machine
// may come and go meanwhile).
bool seen(const QSignalSpy& spy, const QString& mountPoint) {
  for (const QList<QVariant>& arguments : spy) {
    if (arguments.at(0).toString() == mountPoint)
      return true;
  }
  return false;
}

}  // namespace

class GvfsUnmountTest : public QObject {
  Q_OBJECT

 private slots:
  void aGvfsUnmountNamesTheShareFolder() {
    LARKFERRY_QT_REQUIRE_SMB(share);
    LinuxSystemEvents events;
    QSignalSpy unmounted(&events, &SystemEvents::unmounted);
    events.watch();
    QTest::qWait(200);
    share.unmount();
    QTRY_VERIFY_WITH_TIMEOUT(seen(unmounted, share.folder), 5000);
  }

  void theShareUnmountedRefreshesTheModel() {
    LARKFERRY_QT_REQUIRE_SMB(share);
    auto engine = std::make_shared<FakeEngine>();
    engine->setStatus(larkferry::test::connectedStatus(share.folder.toStdString()));
    QTemporaryDir home;
    larkferry::test::writeSettings(home.path(), {"AutomaticDownloadsTransfer=false"});
    larkferry::test::FakeServices fakes(engine, home.path());
    larkferry::ModelServices services = fakes.take();
    services.events = std::make_unique<LinuxSystemEvents>();
    TransferModel model(std::move(services));
    model.start();
    QTRY_VERIFY(!model.busy());
    QTest::qWait(300);
    const int reads = engine->count(Kind::status);
    share.unmount();
    // Well before the 15-second check would read it.
    QTRY_COMPARE_WITH_TIMEOUT(engine->count(Kind::status), reads + 1, 5000);
  }
};

QTEST_GUILESS_MAIN(GvfsUnmountTest)
#include "gvfs_unmount_test.moc"
