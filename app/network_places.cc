// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/network_places.h"

#include <set>
#include <stdexcept>
#include <string_view>

#include "app/visible_text.h"
#include "records/nas_destination.h"

namespace larkferry {

std::vector<NetworkPlace> networkPlaces(const MountTable& mounts, const QString& runtime) {
  static const std::set<std::string_view> kNASKinds = {"smbfs",  "nfs",   "afpfs",
                                                       "webdav", "sshfs", "rclone"};
  std::vector<MountInfo> shares;
  try {
    shares = mounts.networkShares();
  } catch (const std::runtime_error&) {
    return {};
  }
  std::vector<NetworkPlace> places;
  for (const MountInfo& share : shares) {
    if (!kNASKinds.contains(share.fileSystem))
      continue;
    const NASDestination at{share.mountPoint, share.mountPoint, share.mountSource,
                            share.fileSystem};
    const QString folder = QString::fromStdString(share.mountPoint);
    const QString name = shownText(at.place());
    // Known by a URL: a share the desktop mounted, the user's own only below
    // their runtime folder.
    if (name != folder && !runtime.isEmpty() && !folder.startsWith(runtime + QLatin1Char('/')))
      continue;
    places.push_back(NetworkPlace{folder, name});
  }
  return places;
}

}  // namespace larkferry
