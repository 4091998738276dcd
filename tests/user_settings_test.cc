// The timing rule larkferryctl and the application share: what a stored
// wait and interval read back as.

#include "records/user_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

struct StoredCase {
  const char* name;
  std::string file;  // the settings file's text; empty: no file at all
  double waitMinutes;
};

// GoogleTest finds this by argument-dependent lookup. It serves failure messages and, through
// PrintToStringParamName, the test names, so each row's name must be unique and hold only letters,
// digits and underscores.
void PrintTo(const StoredCase& row, std::ostream* out) {
  *out << row.name;
}

class StoredWaitTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredWaitTest, ReadsAsTheRuleSays) {
  const StoredCase& row = GetParam();
  const TempDir home;
  // The file is looked for under this home, not the user's own.
  const ScopedEnvironment noConfigHome("XDG_CONFIG_HOME", std::nullopt);
  if (!row.file.empty()) {
    writeFile(home.path() / ".config" / "Larkferry" / "Larkferry.conf", row.file);
  }
  // Exact comparison of doubles works because the expected values, 0.5 included, have exact binary
  // forms.
  EXPECT_EQ(storedWaitMinutes(home.path()), row.waitMinutes);
}

// Finite numbers are held between 0 and 10080 minutes, so -5 reads as 0 and 20000 as 10080. Text,
// infinity and NaN are no usable wait and give the default of 60. The key counts under [General]
// or before any section, and its whole name has to match: DownloadsWaitMinutesX is another key.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredWaitTest,
    ::testing::Values(
        StoredCase{.name = "NoFile", .file = "", .waitMinutes = 60},
        StoredCase{
            .name = "Stored", .file = "[General]\nDownloadsWaitMinutes=45\n", .waitMinutes = 45},
        StoredCase{.name = "Fraction",
                   .file = "[General]\nDownloadsWaitMinutes=0.5\n",
                   .waitMinutes = 0.5},
        StoredCase{
            .name = "BeforeAnySection", .file = "DownloadsWaitMinutes=12\n", .waitMinutes = 12},
        StoredCase{.name = "InAnotherSection",
                   .file = "[Window]\nDownloadsWaitMinutes=12\n",
                   .waitMinutes = 60},
        StoredCase{.name = "NotANumber",
                   .file = "[General]\nDownloadsWaitMinutes=soon\n",
                   .waitMinutes = 60},
        StoredCase{.name = "NegativeIsZero",
                   .file = "[General]\nDownloadsWaitMinutes=-5\n",
                   .waitMinutes = 0},
        StoredCase{.name = "AboveAWeekIsAWeek",
                   .file = "[General]\nDownloadsWaitMinutes=20000\n",
                   .waitMinutes = 10'080},
        StoredCase{.name = "InfinityIsTheDefault",
                   .file = "[General]\nDownloadsWaitMinutes=inf\n",
                   .waitMinutes = 60},
        StoredCase{.name = "NaNIsTheDefault",
                   .file = "[General]\nDownloadsWaitMinutes=nan\n",
                   .waitMinutes = 60},
        StoredCase{.name = "OtherKeysIgnored",
                   .file = "[General]\nCheckIntervalSeconds=30\nDownloadsWaitMinutesX=5\n",
                   .waitMinutes = 60}),
    ::testing::PrintToStringParamName());

// One stored number goes through both rules, so a row shows where their ranges differ: 0 is a
// valid wait, but a check interval of 0 becomes 5 seconds.
struct ClampCase {
  const char* name;
  double stored;
  double waitMinutes;
  double checkSeconds;
};

void PrintTo(const ClampCase& row, std::ostream* out) {
  *out << row.name;
}

class ClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampTest, HoldsEachValueInRange) {
  const ClampCase& row = GetParam();
  EXPECT_EQ(clampedWaitMinutes(row.stored), row.waitMinutes);
  EXPECT_EQ(clampedCheckSeconds(row.stored), row.checkSeconds);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Too large and not finite are separate cases: 1e9 goes to the upper bounds, 10080 minutes and
// 3600 seconds, while infinity goes to the defaults, 60 and 15. NaN compares false with any bound,
// so range comparisons alone would not catch it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClampTest,
    ::testing::Values(
        ClampCase{.name = "Zero", .stored = 0, .waitMinutes = 0, .checkSeconds = 5},
        ClampCase{.name = "InRange", .stored = 30, .waitMinutes = 30, .checkSeconds = 30},
        ClampCase{.name = "Negative", .stored = -1, .waitMinutes = 0, .checkSeconds = 5},
        ClampCase{.name = "Large", .stored = 1e9, .waitMinutes = 10'080, .checkSeconds = 3'600},
        ClampCase{.name = "Infinite", .stored = kInfinity, .waitMinutes = 60, .checkSeconds = 15},
        ClampCase{
            .name = "NotANumber", .stored = std::nan(""), .waitMinutes = 60, .checkSeconds = 15}),
    ::testing::PrintToStringParamName());

// XDG_CONFIG_HOME describes the user whose home is in HOME. For any other home it has to be
// ignored, or settings would be looked up in the wrong user's folder. Both variables point into
// temporary folders here, so the real environment plays no part.
TEST(UserSettingsFile, FollowsXdgConfigHomeOnlyForTheUsersOwnHome) {
  const TempDir home;
  const TempDir config;
  const ScopedEnvironment user("HOME", home.path().string());
  const ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(userSettingsFile(home.path()), config.path() / "Larkferry" / "Larkferry.conf");
  // This folder is never created; the expected path is worked out from its name alone.
  const fs::path other = home.path() / "other";
  EXPECT_EQ(userSettingsFile(other), other / ".config" / "Larkferry" / "Larkferry.conf");
}

}  // namespace
}  // namespace larkferry::test
