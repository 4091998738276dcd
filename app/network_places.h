// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The network shares mounted now, as a folder chooser offers them: each
// share's folder with the name people know it by.

#include <QString>
#include <QtGlobal>
#include <vector>

#include "platform/mount_table.h"

namespace larkferry {

struct NetworkPlace {
  QString folder;  // the share's mount point
  QString name;    // "smb://nas/media", "sftp://bob@nas"; a kernel mount's mount point

  bool operator==(const NetworkPlace&) const = default;
};

// The mounted shares of the kinds a NAS folder can be on, in the table's
// order. A share the desktop mounted (GVFS) counts only inside `runtime`, the
// user's runtime folder ($XDG_RUNTIME_DIR; any when empty): the table also
// lists other sessions' GVFS mounts. Reads the mount table and the GVFS
// folders' listings, never a share; nothing when the table cannot be read.
std::vector<NetworkPlace> networkPlaces(
    const MountTable& mounts = MountTable(),
    const QString& runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"));

}  // namespace larkferry
