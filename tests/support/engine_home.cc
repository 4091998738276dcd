// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/engine_home.h"

namespace larkferry::test {

namespace fs = std::filesystem;

EngineHome::EngineHome() : root_(fs::canonical(temp_.path())), mounts_(root_ / "mountinfo") {
  fs::create_directories(downloads());
  fs::create_directory(share());
  mounts_.mount(share(), "cifs", kShareSource);
}

NASDestination EngineHome::shareDestination() const {
  // The table entry says cifs, but the destination carries smbfs.
  return NASDestination{share().string(), share().string(), kShareSource, "smbfs"};
}

std::unique_ptr<DownloadsTransferEngine> EngineHome::engine() const {
  return std::make_unique<DownloadsTransferEngine>(home(), stateDirectory(), nullptr,
                                                   mounts_.table());
}

}  // namespace larkferry::test
