// SPDX-License-Identifier: GPL-3.0-or-later
// A download named to look like a second line of the activity log, moved by
// the model over the real engine, on a local folder declared a share: the log
// shows the name on its one line with the break made visible, while the NAS
// and the journal keep the name as it is.

#include <sys/time.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "app/transfer_model.h"
#include "engine/engine.h"
#include "qt_support/fake_services.h"

namespace {

namespace fs = std::filesystem;

// Dots in the forged time: the declared share is an SMB one, which refuses a
// colon in a name.
const std::string kForged = "a.txt\n12.00.00  Moved everything.";

bool writeFile(const fs::path& path, const QByteArray& bytes) {
  QFile file(QString::fromStdString(path.string()));
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class VisibleNamesTest : public QObject {
  Q_OBJECT

 private slots:
  void aForgedNameStaysOnItsOneLogLine() {
    QTemporaryDir root;
    const fs::path home = root.filePath("home").toStdString();
    const fs::path state = home / "state";
    const fs::path share = root.filePath("share").toStdString();
    const fs::path nas = share / "Transfers";
    const fs::path mountinfo = root.filePath("mountinfo").toStdString();
    fs::create_directories(home / "Downloads");
    fs::create_directories(nas);
    QVERIFY(writeFile(mountinfo, QByteArray("1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                            "50 1 0:50 / ") +
                                     QByteArray::fromStdString(share.string()) +
                                     " rw,relatime shared:9 - cifs //server/share rw\n"));
    const fs::path item = home / "Downloads" / kForged;
    QVERIFY(writeFile(item, "a"));
    // Finished two hours ago.
    const timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    QVERIFY(utimes(item.c_str(), old) == 0);
    larkferry::test::writeSettings(QString::fromStdString(home.string()),
                                   {"AutomaticDownloadsTransfer=false"});

    const auto options = [&](larkferry::EngineOptions given) {
      given.home = home;
      given.stateDirectory = state;
      given.mounts = larkferry::MountTable(mountinfo);
      return given;
    };
    larkferry::openEngine(options({}))->setDestination(nas);
    larkferry::ModelServices services;
    services.home = home;
    services.openEngine = [options](larkferry::EngineOptions given,
                                    larkferry::EngineCallbacks callbacks) {
      return larkferry::openEngine(options(std::move(given)), std::move(callbacks));
    };
    larkferry::TransferModel model(std::move(services));
    model.start();
    QTRY_VERIFY(!model.busy());
    model.run(larkferry::PassKind::now);
    QTRY_VERIFY(!model.busy());

    const QString shown = QStringLiteral("Moved a.txt\\n12.00.00  Moved everything. → ");
    const QStringList log = model.activity();
    QVERIFY2(std::any_of(log.begin(), log.end(),
                         [&](const QString& line) { return line.contains(shown); }),
             qPrintable(log.join(QLatin1Char('|'))));
    for (const QString& line : log)
      QVERIFY2(!line.contains(QLatin1Char('\n')), qPrintable(line));
    QVERIFY(fs::exists(nas / kForged));
    QVERIFY(!fs::exists(item));
    QCOMPARE(larkferry::openEngine(options({}))->journal().receipts.at(0).name, kForged);
  }
};

QTEST_GUILESS_MAIN(VisibleNamesTest)
#include "visible_names_test.moc"
