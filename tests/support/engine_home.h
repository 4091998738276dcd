// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <memory>

#include "engine/downloads_transfer_engine.h"
#include "support/mountinfo_fixture.h"
#include "support/temp_dir.h"

namespace larkferry::test {

// A user's world in a fresh temporary folder, for engines that must not touch
// the real home or the real mounts:
//
//   root/home/Downloads     an empty Downloads folder
//   root/home/.local/share/Larkferry
//                           the state folder (not created)
//   root/nas                a folder the mount table declares a cifs share,
//                           "//server/share"
//   root/mountinfo          that mount table
//
// Every path is the resolved one, as the kernel would list it.
class EngineHome {
 public:
  static constexpr const char* kShareSource = "//server/share";

  EngineHome();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path downloads() const { return home() / "Downloads"; }
  std::filesystem::path stateDirectory() const { return home() / ".local/share/Larkferry"; }
  std::filesystem::path share() const { return root_ / "nas"; }
  MountinfoFixture& mounts() { return mounts_; }
  const MountinfoFixture& mounts() const { return mounts_; }

  // The destination that inspecting share() gives.
  NASDestination shareDestination() const;

  // A new engine on this home, its state folder and mount table. Throws what
  // construction throws.
  std::unique_ptr<DownloadsTransferEngine> engine() const;

 private:
  TempDir temp_;
  std::filesystem::path root_;
  MountinfoFixture mounts_;
};

}  // namespace larkferry::test
