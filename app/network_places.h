// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The network shares mounted now, as a folder chooser offers them: each
// share's folder with the name people know it by.

#include <QString>
#include <vector>

#include "platform/mount_table.h"

namespace larkferry {

struct NetworkPlace {
  QString folder;  // the share's mount point
  QString name;    // "smb://nas/media", "sftp://bob@nas"; a kernel mount's mount point

  bool operator==(const NetworkPlace&) const = default;
};

// The mounted shares of the kinds a NAS folder can be on, in the table's
// order. Reads the mount table and the GVFS folder's listing, never a share;
// nothing when the table cannot be read.
std::vector<NetworkPlace> networkPlaces(const MountTable& mounts = MountTable());

}  // namespace larkferry
