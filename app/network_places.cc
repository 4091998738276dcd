// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/network_places.h"

#include <set>
#include <stdexcept>
#include <string_view>

#include "app/visible_text.h"
#include "records/nas_destination.h"

namespace larkferry {

std::vector<NetworkPlace> networkPlaces(const MountTable& mounts) {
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
    places.push_back(NetworkPlace{QString::fromStdString(share.mountPoint), shownText(at.place())});
  }
  return places;
}

}  // namespace larkferry
