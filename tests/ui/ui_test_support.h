// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Small helpers shared by the tests of ui/: states to render, and where the
// screenshots go (beside the test executables, in the build tree).

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#include "app/transfer_model.h"
#include "ui/view_state.h"

namespace larkferry::test {

inline NASDestination smbDestination() {
  NASDestination d;
  d.path = "/run/user/1000/gvfs/smb-share:server=nas,share=media/Downloads";
  d.mountPoint = "/run/user/1000/gvfs/smb-share:server=nas,share=media";
  d.mountSource = "//nas/media";
  d.fileSystem = "smbfs";
  return d;
}

inline NASDestination sshDestination() {
  NASDestination d;
  d.path = "/mnt/nas/Downloads";
  d.mountPoint = "/mnt/nas";
  d.mountSource = "me@nas:/srv";
  d.fileSystem = "sshfs";
  return d;
}

// `connected` and `destination` are independent, so a test can describe a NAS that is unavailable
// but whose folder is still known.
inline TransferStatus status(bool connected, std::optional<NASDestination> destination,
                             std::int64_t localItems = 2, std::int64_t pending = 0) {
  TransferStatus s;
  s.connected = connected;
  s.message = connected ? "NAS connected" : "NAS unavailable";
  s.localItems = localItems;
  s.pending = pending;
  s.destination = std::move(destination);
  return s;
}

inline QString screenshotDir() {
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
  // mkpath also succeeds when the folder is already there, so repeated calls do no harm.
  QDir().mkpath(dir);
  return dir;
}

inline void saveScreenshot(QWidget& widget, const QString& name) {
  widget.grab().save(screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace larkferry::test
