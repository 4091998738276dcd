// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/exclusive_rename.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

TEST(RenameExclusive, MovesToAFreeName) {
  test::TempDir dir;
  writeFile(dir.path() / "payload", "the bytes");

  EXPECT_EQ(renameExclusive(dir.path() / "payload", dir.path() / "report.pdf"),
            RenameOutcome::renamed);

  // symlink_status does not follow links, so even a dangling link left at this name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "payload")));
  EXPECT_EQ(readFile(dir.path() / "report.pdf"), "the bytes");
}

TEST(RenameExclusive, MovesAFolderWithItsContents) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "payload");
  writeFile(dir.path() / "payload" / "inner.txt", "inner");

  EXPECT_EQ(renameExclusive(dir.path() / "payload", dir.path() / "album"), RenameOutcome::renamed);

  EXPECT_EQ(readFile(dir.path() / "album" / "inner.txt"), "inner");
}

// Each kind of entry that a plain rename would silently replace.
enum class Taken { file, emptyFolder, danglingLink };

struct TakenCase {
  // Becomes the last part of the test name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* label;
  bool sourceIsFolder;
  Taken taken;
};

void PrintTo(const TakenCase& c, std::ostream* out) {
  *out << c.label;
}

class RenameOntoTakenName : public testing::TestWithParam<TakenCase> {};

TEST_P(RenameOntoTakenName, ThrowsEexistAndLeavesBothAlone) {
  const TakenCase& c = GetParam();
  test::TempDir dir;
  const fs::path from = dir.path() / "payload";
  const fs::path to = dir.path() / "report";
  if (c.sourceIsFolder) {
    fs::create_directory(from);
    writeFile(from / "inner.txt", "source inner");
  } else {
    writeFile(from, "source bytes");
  }
  switch (c.taken) {
    case Taken::file:
      writeFile(to, "existing bytes");
      break;
    case Taken::emptyFolder:
      fs::create_directory(to);
      break;
    case Taken::danglingLink:
      // The name is taken although fs::exists(to) is false, which catches a check that follows
      // links.
      fs::create_symlink("nowhere/at all", to);
      break;
  }

  try {
    renameExclusive(from, to);
    // FAIL returns from the test, so the disk checks below run only after a throw.
    FAIL() << "renamed onto a taken name";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists) << error.what();
  }

  if (c.sourceIsFolder) {
    EXPECT_EQ(readFile(from / "inner.txt"), "source inner");
  } else {
    EXPECT_EQ(readFile(from), "source bytes");
  }
  switch (c.taken) {
    case Taken::file:
      EXPECT_EQ(readFile(to), "existing bytes");
      break;
    case Taken::emptyFolder:
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(to)));
      EXPECT_TRUE(fs::is_empty(to));
      break;
    case Taken::danglingLink:
      // Reads the stored link text, which needs no existing target.
      EXPECT_EQ(fs::read_symlink(to), "nowhere/at all");
      break;
  }
}

// Plain POSIX rename already refuses a folder onto a file, but with ENOTDIR; the last row pins the
// code to EEXIST.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameOntoTakenName,
    testing::Values(TakenCase{"FileOntoFile", false, Taken::file},
                    TakenCase{"FolderOntoEmptyFolder", true, Taken::emptyFolder},
                    TakenCase{"FileOntoDanglingLink", false, Taken::danglingLink},
                    TakenCase{"FolderOntoFile", true, Taken::file}),
    [](const testing::TestParamInfo<TakenCase>& testCase) {
      return std::string(testCase.param.label);
    });

TEST(RenameExclusive, MissingSourceThrowsEnoent) {
  test::TempDir dir;

  try {
    renameExclusive(dir.path() / "gone", dir.path() / "report");
    FAIL() << "renamed a missing entry";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    // The message must name the source path, not just the error.
    EXPECT_NE(std::string(error.what()).find((dir.path() / "gone").string()), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "report")));
}

}  // namespace
}  // namespace larkferry
