// SPDX-License-Identifier: GPL-3.0-or-later
// The whole engine on a declared share: one file and one folder tree moved.

#include <gtest/gtest.h>

#include <fstream>

#include "support/declared_share.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the caller goes on.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(TransferSmoke, MovesAFileAndAFolderAndLogsEach) {
  DeclaredShare share;
  write(share.downloads() / "report.pdf", "report");
  write(share.downloads() / "photos" / "a.jpg", "a");
  write(share.downloads() / "photos" / "raw" / "b.raw", "bb");
  fs::create_directory_symlink("raw", share.downloads() / "photos" / "latest");
  makeQuiet(share.downloads() / "report.pdf");
  makeQuiet(share.downloads() / "photos");

  std::vector<std::string> lines;
  auto engine = share.engine(&lines);
  const TransferSummary summary = engine->run(PassKind::now);

  EXPECT_EQ(summary, (TransferSummary{2, 0, 0, 9}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(share.downloads() / "report.pdf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(share.downloads() / "photos")));
  EXPECT_TRUE(fs::is_regular_file(share.nasFolder() / "photos" / "raw" / "b.raw"));
  EXPECT_EQ(fs::read_symlink(share.nasFolder() / "photos" / "latest"), "raw");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Moved photos → " + (share.nasFolder() / "photos").string() +
                          ". NAS copy verified; local copy removed.");
  for (const auto& receipt : engine->store().journal().receipts) {
    EXPECT_EQ(receipt.phase, Phase::complete);
  }
}

}  // namespace
}  // namespace larkferry::test
