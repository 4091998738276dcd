// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/share_home.h"

#include <algorithm>
#include <random>
#include <regex>
#include <sstream>

#include "support/declared_share.h"
#include "support/files.h"

namespace larkferry::test {

namespace fs = std::filesystem;

void ShareHomeTest::SetUp() {
  LARKFERRY_REQUIRE_SHARE(folder, GetParam());
  std::random_device random;
  // Random digits keep runs that use the same share out of each other's folders.
  const std::string name = prefix_ + std::to_string(random()) + std::to_string(random());
  nasFolder_ = folder / name;
  serverFolder_ = *shareServerFolder(GetParam()) / name;
  fs::create_directory(nasFolder_);
  home_ = fs::canonical(home_dir_.path());
  fs::create_directory(downloads());
  const ProgramResult chosen = ctl({"set-destination", nasFolder_.string()});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
}

void ShareHomeTest::TearDown() {
  std::error_code ignored;
  // Still empty when SetUp stopped before choosing a folder, as GoogleTest calls TearDown even
  // then.
  if (!serverFolder_.empty()) {
    fs::remove_all(serverFolder_, ignored);
  }
}

ProgramResult runCtlAt(const fs::path& home, const fs::path& stateDirectory,
                       const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"--home", home.string(), "--state-dir", stateDirectory.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runProgram(LARKFERRY_CTL, words,
                    ProgramOptions{{{"XDG_CONFIG_HOME", (home / ".config").string()}}});
}

ProgramResult ShareHomeTest::ctl(const std::vector<std::string>& arguments) const {
  return runCtlAt(home_, stateDirectory(), arguments);
}

fs::path ShareHomeTest::put(const std::string& relative, const std::string& contents) const {
  const fs::path path = downloads() / relative;
  fs::create_directories(path.parent_path());
  writeFile(path, contents);
  // Ages the whole top-level item, not just the new file: for "album/sub/b.raw" that is "album".
  makeQuiet(downloads() / *fs::path(relative).begin(), 3600);
  return path;
}

std::vector<std::string> ShareHomeTest::serverNames(bool hiddenToo) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(serverFolder_)) {
    const std::string name = entry.path().filename().string();
    if (hiddenToo || !name.starts_with(".")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace larkferry::test
