// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/declared_share.h"

namespace larkferry::test {

namespace fs = std::filesystem;

DeclaredShare::DeclaredShare(NasLayout layout)
    : rootPath_(fs::canonical(root_.path())),
      home_(rootPath_ / "home"),
      mountPoint_(rootPath_ / (layout == NasLayout::isMountPoint ? "nas" : "share")),
      nasFolder_(layout == NasLayout::isMountPoint ? mountPoint_ : mountPoint_ / "Transfers"),
      table_(rootPath_ / "mountinfo") {
  fs::create_directories(downloads());
  fs::create_directories(nasFolder());
  mount();
}

DeclaredShare::DeclaredShare(const fs::path& parent)
    : root_(parent),
      rootPath_(fs::canonical(root_.path())),
      home_(rootPath_ / "home"),
      mountPoint_(rootPath_ / "share"),
      nasFolder_(mountPoint_ / "Transfers"),
      table_(rootPath_ / "mountinfo") {
  fs::create_directories(downloads());
  fs::create_directories(nasFolder());
  mount();
}

DeclaredShare::DeclaredShare(const fs::path& parent, const fs::path& shareParent)
    : root_(parent),
      shareRoot_(std::make_unique<TempDir>(shareParent)),
      rootPath_(fs::canonical(root_.path())),
      home_(rootPath_ / "home"),
      mountPoint_(fs::canonical(shareRoot_->path()) / "share"),
      nasFolder_(mountPoint_ / "Transfers"),
      table_(rootPath_ / "mountinfo") {
  fs::create_directories(downloads());
  fs::create_directories(nasFolder());
  mount();
}

NASDestination DeclaredShare::destination() const {
  return NASDestination{nasFolder().string(), mountPoint_.string(), kShareSource, "smbfs"};
}

std::unique_ptr<DownloadsTransferEngine> DeclaredShare::engineWithNoFolder() const {
  return std::make_unique<DownloadsTransferEngine>(
      EngineOptions{.home = home_, .stateDirectory = stateDirectory(), .mounts = mounts()},
      EngineCallbacks{});
}

std::unique_ptr<DownloadsTransferEngine> DeclaredShare::engine(
    std::vector<std::string>* lines) const {
  return engine(lines, StepHooks{});
}

std::unique_ptr<DownloadsTransferEngine> DeclaredShare::engine(std::vector<std::string>* lines,
                                                               StepHooks hooks,
                                                               EngineCallbacks callbacks) const {
  if (lines != nullptr) {
    callbacks.log = [lines](const std::string& line) { lines->push_back(line); };
  }
  auto made = std::make_unique<DownloadsTransferEngine>(
      EngineOptions{.home = home_, .stateDirectory = stateDirectory(), .mounts = mounts()},
      std::move(callbacks), std::move(hooks));
  if (!made->store().destination()) {
    made->setDestination(nasFolder());
  }
  return made;
}

void DeclaredShare::unmount() {
  table_.unmount(mountPoint_);
}

void DeclaredShare::mount(const std::string& source) {
  table_.unmount(mountPoint_);
  table_.mount(mountPoint_, "cifs", source);
}

}  // namespace larkferry::test
