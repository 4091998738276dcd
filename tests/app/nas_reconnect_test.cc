// SPDX-License-Identifier: GPL-3.0-or-later
// NASReconnect: its rules as a table over fake mount operations, the bounded
// process runner under it, and real runs on the loopback SMB share through
// GVFS (tests/shares/shares.sh; skipped when its env file is not sourced,
// failed when LARKFERRY_REQUIRE_SHARES=1).

#include "app/nas_reconnect.h"

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/bounded_command.h"
#include "app/transfer_model.h"
#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"
#include "qt_support/loopback_share.h"

using larkferry::GioMount;
using larkferry::NASDestination;
using larkferry::NASReconnect;
using larkferry::TransferStatus;
using namespace std::chrono_literals;

namespace {

const std::string kShares = "/run/user/0/gvfs";
const std::string kMountPoint = kShares + "/smb-share:server=nas,share=media";

TransferStatus statusFor(std::optional<NASDestination> destination, bool connected = false) {
  TransferStatus status;
  status.connected = connected;
  status.destination = std::move(destination);
  return status;
}

NASDestination smb(std::string source, std::string mountPoint = kMountPoint) {
  return NASDestination{mountPoint + "/Downloads", std::move(mountPoint), std::move(source),
                        "smbfs"};
}

// A NASReconnect over fakes that record what would be mounted.
struct Rig {
  bool missing = true;
  bool mountResult = true;
  std::vector<std::string> mounted;
  NASReconnect reconnect{[this](const std::string&) { return missing; },
                         [this](const std::string& url, const std::string&) {
                           mounted.push_back(url);
                           return mountResult;
                         },
                         kShares};
};

}  // namespace

Q_DECLARE_METATYPE(std::optional<NASDestination>)

class NASReconnectTest : public QObject {
  Q_OBJECT

 private slots:
  void rules_data() {
    QTest::addColumn<std::optional<NASDestination>>("destination");
    QTest::addColumn<bool>("missing");
    QTest::addColumn<QString>("mounted");  // empty: no mount, false

    QTest::newRow("no destination") << std::optional<NASDestination>() << true << "";
    NASDestination nfs = smb("server:/export");
    nfs.fileSystem = "nfs";
    QTest::newRow("not SMB") << std::optional(nfs) << true << "";
    QTest::newRow("source without //") << std::optional(smb("server/share")) << true << "";
    QTest::newRow("no server") << std::optional(smb("///share")) << true << "";
    QTest::newRow("unparsable") << std::optional(smb("//[bad/share")) << true << "";
    QTest::newRow("two path pieces") << std::optional(smb("//server/share/sub")) << true << "";
    QTest::newRow("no share") << std::optional(smb("//server")) << true << "";
    QTest::newRow("plain") << std::optional(smb("//server/media")) << true << "smb://server/media";
    QTest::newRow("port") << std::optional(smb("//127.0.0.1:4450/share")) << true
                          << "smb://127.0.0.1:4450/share";
    QTest::newRow("user kept") << std::optional(smb("//WORK;anna@server/media")) << true
                               << "smb://WORK;anna@server/media";
    QTest::newRow("password dropped")
        << std::optional(smb("//anna:secret@server/media")) << true << "smb://anna@server/media";
    // "?" and "#" in a share name reach the URL escaped: part of the share's name.
    QTest::newRow("question mark in the name")
        << std::optional(smb("//server/what?now")) << true << "smb://server/what%3Fnow";
    QTest::newRow("neighbour folder of the GVFS folder")
        << std::optional(smb("//server/media", kShares + "/smb-share:server=nas,share=media-1"))
        << true << "smb://server/media";
    QTest::newRow("deeper than a share folder")
        << std::optional(smb("//server/media", kShares + "/a/b")) << true << "";
    QTest::newRow("outside the GVFS folder")
        << std::optional(smb("//server/media", "/home/anna/mnt")) << true << "";
    QTest::newRow("mount point still there") << std::optional(smb("//server/media")) << false << "";
  }

  void rules() {
    QFETCH(std::optional<NASDestination>, destination);
    QFETCH(bool, missing);
    QFETCH(QString, mounted);
    Rig rig;
    rig.missing = missing;
    const bool result = rig.reconnect.attempt(statusFor(destination), 100);
    QCOMPARE(result, !mounted.isEmpty());
    if (mounted.isEmpty()) {
      QVERIFY(rig.mounted.empty());
      // Nothing was recorded: an attempt at once after the cause is gone mounts.
      rig.missing = true;
      if (destination && destination->mountSource == "//server/media" &&
          destination->mountPoint == kMountPoint) {
        QVERIFY(rig.reconnect.attempt(statusFor(destination), 101));
      }
    } else {
      QCOMPARE(rig.mounted, std::vector<std::string>{mounted.toStdString()});
    }
  }

  void connectedForgetsTheLastAttempt() {
    Rig rig;
    const auto destination = smb("//server/media");
    QVERIFY(rig.reconnect.attempt(statusFor(destination), 100));
    QVERIFY(!rig.reconnect.attempt(statusFor(destination, true), 101));
    QVERIFY(rig.reconnect.attempt(statusFor(destination), 102));
    QCOMPARE(rig.mounted.size(), size_t(2));
  }

  void throttlePerDestination() {
    Rig rig;
    rig.mountResult = false;
    const auto destination = smb("//server/media");
    QVERIFY(!rig.reconnect.attempt(statusFor(destination), 100));
    QVERIFY(!rig.reconnect.attempt(statusFor(destination), 110));  // throttled
    QCOMPARE(rig.mounted.size(), size_t(1));
    // Another destination is not held back; only the last attempt is kept,
    // so the first one is not held back by its own earlier attempt either.
    const auto other = smb("//other/media", kShares + "/smb-share:server=other,share=media");
    QVERIFY(!rig.reconnect.attempt(statusFor(other), 111));
    QCOMPARE(rig.mounted.size(), size_t(2));
    QVERIFY(!rig.reconnect.attempt(statusFor(destination), 112));
    QCOMPARE(rig.mounted.size(), size_t(3));
    QVERIFY(!rig.reconnect.attempt(statusFor(destination), 141.9));
    QCOMPARE(rig.mounted.size(), size_t(3));
    rig.mountResult = true;
    QVERIFY(rig.reconnect.attempt(statusFor(destination), 142));
    QCOMPARE(rig.mounted.size(), size_t(4));
  }

  void defaultMountPointTest() {
    QTemporaryDir dir;
    QVERIFY(!NASReconnect::defaultMountPointMissing(dir.path().toStdString()));
    QVERIFY(NASReconnect::defaultMountPointMissing((dir.path() + "/gone").toStdString()));
    // A dangling link exists.
    QVERIFY(QFile::link(dir.path() + "/nowhere", dir.path() + "/link"));
    QVERIFY(!NASReconnect::defaultMountPointMissing((dir.path() + "/link").toStdString()));
    // Below a file: ENOTDIR, which is not "missing".
    QFile file(dir.path() + "/file");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(!NASReconnect::defaultMountPointMissing((dir.path() + "/file/x").toStdString()));
  }

  void boundedCommand() {
    auto done = larkferry::runBoundedCommand({"sh", "-c", "read x; echo out; echo err >&2; exit 3"},
                                             5000ms);
    QVERIFY(done.started);
    QVERIFY(!done.timedOut);
    QCOMPARE(done.exitCode, 3);  // stdin is /dev/null: read ends at once
    QVERIFY(done.output.find("out") != std::string::npos);
    QVERIFY(done.output.find("err") != std::string::npos);

    QElapsedTimer clock;
    clock.start();
    // A child that hangs, with a grandchild holding the output open.
    auto hung = larkferry::runBoundedCommand({"sh", "-c", "sleep 30 & sleep 30"}, 500ms);
    QVERIFY(hung.timedOut);
    QVERIFY(!hung.succeeded());
    QVERIFY(clock.elapsed() < 5000);

    auto missing = larkferry::runBoundedCommand({"/nonexistent/program"}, 500ms);
    QVERIFY(!missing.succeeded());
  }

  // ---------------------------------------------------------------- the real share

  void remountsTheVanishedShareAndReturnsOnceItLists() {
    LARKFERRY_QT_REQUIRE_SMB(share);
    const NASDestination destination = NASDestination::inspect(share.folder.toStdString());
    QCOMPARE(destination.fileSystem, std::string("smbfs"));
    share.unmount();
    QVERIFY(!QFileInfo::exists(share.folder));

    NASReconnect reconnect(NASReconnect::defaultMountPointMissing, GioMount{20'000ms});
    QVERIFY(reconnect.attempt(statusFor(destination), 1000));
    // It returned once the share lists: no I/O errors right afterwards.
    QVERIFY(larkferry::runBoundedCommand({"ls", "-A", "--", share.folder.toStdString()}, 5000ms)
                .succeeded());

    // Unmounted again at once: a second attempt within 30 s does nothing.
    share.unmount();
    QVERIFY(!reconnect.attempt(statusFor(destination), 1010));
    QVERIFY(!QFileInfo::exists(share.folder));
    // At 30 s it mounts again.
    QVERIFY(reconnect.attempt(statusFor(destination), 1030));
    QVERIFY(QFileInfo::exists(share.folder));
  }

  void aFrozenServerEndsTheAttemptAtTheLimitAndTheWorkerGoesOn() {
    LARKFERRY_QT_REQUIRE_SMB(share);
    const NASDestination destination = NASDestination::inspect(share.folder.toStdString());
    share.unmount();
    share.freezeServer();

    // The model's worker asks for the remount; the limit is short here.
    auto engine = std::make_shared<larkferry::test::FakeEngine>();
    engine->setStatus(statusFor(destination));
    QTemporaryDir home;
    larkferry::test::writeSettings(home.path(), {"AutomaticDownloadsTransfer=false"});
    const std::string shareFolder = std::filesystem::path(destination.mountPoint).parent_path();
    larkferry::test::FakeServices services(
        engine, home.path(),
        std::make_unique<NASReconnect>(NASReconnect::defaultMountPointMissing, GioMount{2'000ms},
                                       shareFolder));
    larkferry::TransferModel model(services.take());
    QElapsedTimer clock;
    clock.start();
    model.start();
    QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 20'000);
    // Two gio runs and no listing, each within the limit, and a little more.
    QVERIFY2(clock.elapsed() < 10'000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(clock.elapsed() >= 2'000);
    QVERIFY(!model.status()->connected);

    // The worker goes on: the next status read is answered.
    const int reads = engine->count(larkferry::test::FakeEngine::Call::Kind::status);
    model.refresh();
    QTRY_VERIFY(engine->count(larkferry::test::FakeEngine::Call::Kind::status) > reads);

    share.thawServer();
    share.mount();
  }
};

QTEST_GUILESS_MAIN(NASReconnectTest)
#include "nas_reconnect_test.moc"
