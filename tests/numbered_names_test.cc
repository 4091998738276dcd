// SPDX-License-Identifier: GPL-3.0-or-later
// The numbered names browsers and file managers give a second download, and
// the names they are variants of.

#include "records/numbered_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkferry::test {
namespace {

TEST(UnnumberedNames, FollowHowBrowsersAndFileManagersNumber) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"report (1).pdf", {"report.pdf"}},
      {"report(2).pdf", {"report.pdf"}},
      {"report (12)", {"report"}},
      {"Photos (3)", {"Photos"}},
      {"archive (1).tar.gz", {"archive.tar.gz"}},
      {"archive.tar (1).gz", {"archive.tar.gz"}},
      // Only a "(N)" at the end of the stem counts.
      {"a (1) (2).txt", {"a (1).txt"}},
      // Not numbers, not at an end of the stem, or nothing left before them.
      {"report.pdf", {}},
      {"report (01).pdf", {}},
      {"report (0).pdf", {}},
      {"report (x).pdf", {}},
      {"report ().pdf", {}},
      {"report (1)a.pdf", {}},
      {"(1).pdf", {}},
      {" (1).pdf", {}},
      {"report (1", {}},
  };
  for (const auto& [name, unnumbered] : cases) {
    EXPECT_EQ(unnumberedNames(name), unnumbered) << name;
  }
}

}  // namespace
}  // namespace larkferry::test
