// SPDX-License-Identifier: GPL-3.0-or-later
// The folder chooser offers the mounted shares by the names people know them
// by: the shares read from a mount table, and the real chooser's sidebar,
// whose names hold while the chooser reads the folders behind them.

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "app/network_places.h"
#include "ui/dialogs.h"
#include "ui/ui_test_support.h"

using larkferry::NetworkPlace;
using larkferry::ui::FolderDialog;

Q_DECLARE_METATYPE(larkferry::NetworkPlace)

namespace {

// The names in the chooser's sidebar, top to bottom.
QStringList sidebarNames(QFileDialog& chooser) {
  QStringList names;
  auto* sidebar = chooser.findChild<QAbstractItemView*>(QStringLiteral("sidebar"));
  if (!sidebar)
    return names;
  for (int row = 0; row < sidebar->model()->rowCount(); ++row)
    names << sidebar->model()->index(row, 0).data().toString();
  return names;
}

// The names in the chooser's folder list, as it shows them.
QStringList listNames(QFileDialog& chooser) {
  QStringList names;
  auto* list = chooser.findChild<QAbstractItemView*>(QStringLiteral("listView"));
  if (!list || !list->model())
    return names;
  const QModelIndex root = list->rootIndex();
  for (int row = 0; row < list->model()->rowCount(root); ++row)
    names << list->model()->index(row, 0, root).data().toString();
  return names;
}

}  // namespace

class FolderChooserTest : public QObject {
  Q_OBJECT

 private slots:
  // Kernel mounts by their mount points, each GVFS share of the user's own
  // session by its URL; the mounts a NAS folder cannot be on (a GVFS
  // "recent:" folder, an S3 bucket, a local disk) and another session's GVFS
  // shares are not offered.
  void theMountedSharesByName() {
    QTemporaryDir root;
    const QString runtime = root.path() + "/run";
    const QString gvfs = runtime + "/gvfs";
    const QString otherSession = root.path() + "/other/gvfs";
    QVERIFY(QDir().mkpath(otherSession + "/smb-share:server=nas,share=theirs"));
    for (const char* share :
         {"smb-share:server=nas,share=media", "sftp:host=nas,user=bob", "recent:"})
      QVERIFY(QDir().mkpath(gvfs + "/" + share));
    QFile table(root.path() + "/mountinfo");
    QVERIFY(table.open(QIODevice::WriteOnly));
    table.write(QStringLiteral("1 0 0:31 / / rw - ext4 /dev/sda1 rw\n"
                               "20 1 0:41 / /mnt/nas rw - cifs //nas.local/media rw\n"
                               "21 1 0:44 / %1 rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n"
                               "22 1 0:45 / /mnt/bucket rw - fuse.s3fs s3fs rw\n"
                               "23 1 0:46 / /mnt/cloud rw - fuse.rclone nas:media rw\n"
                               "24 1 8:17 / /mnt/disk rw - ext4 /dev/sdb1 rw\n"
                               "25 1 0:47 / %2 rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n")
                    .arg(gvfs, otherSession)
                    .toUtf8());
    table.close();
    std::vector<NetworkPlace> places =
        larkferry::networkPlaces(larkferry::MountTable(table.fileName().toStdString()), runtime);
    // The GVFS folder's listing comes in the file system's order.
    std::sort(places.begin() + 1, places.begin() + 3,
              [](const NetworkPlace& a, const NetworkPlace& b) { return a.name < b.name; });
    const std::vector<NetworkPlace> expected{
        {"/mnt/nas", "/mnt/nas"},
        {gvfs + "/sftp:host=nas,user=bob", "sftp://bob@nas"},
        {gvfs + "/smb-share:server=nas,share=media", "smb://nas/media"},
        {"/mnt/cloud", "/mnt/cloud"},
    };
    QCOMPARE(places.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      QCOMPARE(places[i].folder, expected[i].folder);
      QCOMPARE(places[i].name, expected[i].name);
    }
  }

  // The real chooser: after the computer and the home folder, each share by
  // its name; the names stay while the chooser reads the shares' folders;
  // its folder list names the shares too; Escape cancels.
  void theSidebarOffersThePlacesByName() {
    QTemporaryDir root;
    const QString smb = root.path() + "/smb-share:server=nas,share=media";
    const QString sftp = root.path() + "/sftp:host=nas,user=bob";
    QVERIFY(QDir().mkpath(smb + "/Downloads"));
    QVERIFY(QDir().mkpath(sftp));
    const std::vector<NetworkPlace> places{{smb, "smb://nas/media"}, {sftp, "sftp://bob@nas"}};
    QStringList shown, afterReading, listed;
    bool answered = false;
    QTimer::singleShot(300, [&] {
      QFileDialog* chooser = FolderDialog::chooser();
      QVERIFY(chooser && chooser->isVisible());
      shown = sidebarNames(*chooser);
      // The chooser goes into each share and lists it, as a user's clicks do.
      chooser->setDirectory(root.path());
      QTest::qWait(300);
      listed = listNames(*chooser);
      chooser->setDirectory(smb);
      QTest::qWait(300);
      chooser->setDirectory(sftp);
      QTest::qWait(300);
      afterReading = sidebarNames(*chooser);
      larkferry::test::saveScreenshot(*chooser, QStringLiteral("folder-chooser"));
      QTest::keyClick(chooser, Qt::Key_Escape);
      answered = true;
    });
    const std::optional<QString> chosen =
        FolderDialog::chooseFolder(QStringLiteral("Choose your NAS Downloads folder"),
                                   QStringLiteral("Select a folder."), smb, places);
    QVERIFY(answered);
    QVERIFY(!chosen);
    QCOMPARE(shown.size(), 4);
    QCOMPARE(shown.mid(2), (QStringList{"smb://nas/media", "sftp://bob@nas"}));
    QCOMPARE(afterReading, shown);
    listed.sort();
    QCOMPARE(listed, (QStringList{"sftp://bob@nas", "smb://nas/media"}));
    QCOMPARE(FolderDialog::lastPlaces().size(), places.size());
  }
};

QTEST_MAIN(FolderChooserTest)
#include "folder_chooser_test.moc"
