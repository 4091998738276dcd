// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/failure_text.h"
#include "support/program.h"
#include "support/shares.h"
#include "support/temp_dir.h"

namespace larkferry::test {

// A home on the local disk and a fresh NAS folder on the loopback share of
// the test's parameter, seen both through the share and in the server's own
// folder, chosen with `larkferryctl set-destination`. The NAS folder is
// removed on the server afterwards.
// larkferryctl with `home`, the state folder `stateDirectory` and
// XDG_CONFIG_HOME in `home`.
ProgramResult runCtlAt(const std::filesystem::path& home,
                       const std::filesystem::path& stateDirectory,
                       const std::vector<std::string>& arguments);

class ShareHomeTest : public testing::TestWithParam<Share> {
 protected:
  // `prefix` begins the NAS folder's name, e.g. "end-to-end-".
  explicit ShareHomeTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override;
  void TearDown() override;

  std::filesystem::path downloads() const { return home_ / "Downloads"; }
  std::filesystem::path stateDirectory() const { return home_ / "state"; }

  // larkferryctl with this home, state folder and XDG_CONFIG_HOME.
  ProgramResult ctl(const std::vector<std::string>& arguments) const;
  // A file of Downloads; its item is made quiet: everything in it last
  // modified an hour ago.
  std::filesystem::path put(const std::string& relative, const std::string& contents) const;
  // The names the server holds in the NAS folder, sorted; hidden ones
  // (staging entries) only when asked for.
  std::vector<std::string> serverNames(bool hiddenToo = false) const;

  TempDir home_dir_;
  std::filesystem::path home_;
  std::filesystem::path nasFolder_;
  std::filesystem::path serverFolder_;

 private:
  std::string prefix_;
};

}  // namespace larkferry::test
