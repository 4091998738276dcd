// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/downloads_transfer_engine.h"
#include "support/files.h"
#include "support/mountinfo_fixture.h"
#include "support/temp_dir.h"

namespace larkferry::test {

// A home folder with Downloads, and beside it a folder that a mountinfo
// fixture declares a mounted SMB share: the engine treats it as the NAS while
// the data stays on the local disk, so every transfer step runs for real.
// The one world of the engine's tests, in one of two layouts:
//
//   NasLayout::belowMountPoint (the default)
//     root/home/Downloads         the user's Downloads
//     root/share                  the declared mount point, //server/share
//     root/share/Transfers        the NAS folder
//   NasLayout::isMountPoint, for tests of the mount table and the folder
//   choice, where the NAS folder is the share's root
//     root/home/Downloads
//     root/nas                    the mount point and the NAS folder
// and in both
//     root/home/.local/share/Larkferry
//                                 the state folder (not created), where an
//                                 engine given none looks without
//                                 XDG_DATA_HOME
//     root/mountinfo              the table the engine reads
//
// Every path is the resolved one, as the kernel would list it.
enum class NasLayout { belowMountPoint, isMountPoint };

class DeclaredShare {
 public:
  static constexpr const char* kShareSource = "//server/share";

  explicit DeclaredShare(NasLayout layout = NasLayout::belowMountPoint);
  // The same world made inside `parent`, for tests that need a particular
  // file system under it.
  explicit DeclaredShare(const std::filesystem::path& parent);
  // Home and table inside `parent`, the share's folder inside `shareParent`
  // (a real share's mount, whose answers the engine then meets).
  DeclaredShare(const std::filesystem::path& parent, const std::filesystem::path& shareParent);

  const std::filesystem::path& root() const { return rootPath_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path downloads() const { return home_ / "Downloads"; }
  std::filesystem::path stateDirectory() const { return home_ / ".local/share/Larkferry"; }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  const std::filesystem::path& nasFolder() const { return nasFolder_; }
  const std::filesystem::path& mountinfo() const { return table_.file(); }
  MountTable mounts() const { return table_.table(); }
  // The fixture that writes the table, for a test that declares other mounts.
  MountinfoFixture& mountTable() { return table_; }

  // The destination the engine stores for nasFolder().
  NASDestination destination() const;

  // A fresh engine for this home and state folder, with no NAS folder
  // chosen unless the state folder holds one. Throws what construction
  // throws.
  std::unique_ptr<DownloadsTransferEngine> engineWithNoFolder() const;
  // A fresh engine for this home, with nasFolder() chosen. Its log lines are
  // appended to `lines` when given.
  std::unique_ptr<DownloadsTransferEngine> engine(std::vector<std::string>* lines = nullptr) const;
  // The same, built with `hooks` and `callbacks`; the lines reach `lines`
  // when given, else callbacks.log.
  std::unique_ptr<DownloadsTransferEngine> engine(std::vector<std::string>* lines, StepHooks hooks,
                                                  EngineCallbacks callbacks = {}) const;

  // The share gone from the table, or back with `source` as its mount source.
  void unmount();
  void mount(const std::string& source = kShareSource);

 private:
  TempDir root_;
  std::unique_ptr<TempDir> shareRoot_;  // only when the share lies elsewhere
  std::filesystem::path rootPath_;
  std::filesystem::path home_;
  std::filesystem::path mountPoint_;
  std::filesystem::path nasFolder_;
  MountinfoFixture table_;
};

}  // namespace larkferry::test
