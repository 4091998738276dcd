// SPDX-License-Identifier: GPL-3.0-or-later
// The settings rule larkferryctl and the application share: what a settings
// file reads back as, what is told about values it cannot take, and
// larkferryctl reading the table of files the application is checked on too
// (tests/app/user_settings_fronts_test.cc).

#include "records/user_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/program.h"
#include "support/scoped_environment.h"
#include "support/settings_table.h"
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
  EXPECT_EQ(readUserSettings(userSettingsFile(home.path())).settings.waitMinutes, row.waitMinutes);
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
  EXPECT_EQ(setting::waitMinutes.clamped(row.stored), row.waitMinutes);
  EXPECT_EQ(setting::checkSeconds.clamped(row.stored), row.checkSeconds);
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

class SettingsTableTest : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(SettingsTableTest, ReadsAsTheTableSays) {
  const SettingsRow& row = GetParam();
  const SettingsReading reading = parseUserSettings(row.file);
  EXPECT_EQ(reading.settings, row.settings);
  EXPECT_EQ(reading.problems, row.problems);
}

// larkferryctl on the same file: the wait it gives a new item of Downloads,
// and each problem told once on standard error.
TEST_P(SettingsTableTest, LarkferryctlReadsTheSame) {
  const SettingsRow& row = GetParam();
  const TempDir home;
  writeFile(home.path() / ".config" / "Larkferry" / "Larkferry.conf", row.file);
  const fs::path item = home.path() / "Downloads" / "report.pdf";
  writeFile(item, "x");
  // Quiet for long enough: only the wait keeps it.
  const std::time_t old = std::time(nullptr) - 3600;
  const utimbuf times{.actime = old, .modtime = old};
  ASSERT_EQ(::utime(item.c_str(), &times), 0);

  const ProgramResult result = runProgram(
      LARKFERRY_CTL,
      {"--home", home.path().string(), "--state-dir", (home.path() / "state").string(), "status",
       "--items", "--json"},
      {.environment = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}}});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json items = nlohmann::json::parse(result.out)["items"];
  ASSERT_EQ(items.size(), 1U) << result.out;
  // The wait counts from the first sight, which is now; nothing moves sooner
  // than 30 seconds after it.
  const double waitSeconds = std::max(row.settings.waitMinutes * 60, 30.0);
  EXPECT_EQ(items[0]["state"], "waiting") << result.out;
  EXPECT_NEAR(items[0]["inSeconds"].get<double>(), waitSeconds, 10) << result.out;
  std::string told;
  for (const SettingProblem& problem : row.problems)
    told += "larkferryctl: " + problem.sentence() + "\n";
  EXPECT_EQ(result.err, told);
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsTableTest, ::testing::ValuesIn(settingsRows()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SettingProblem, SentenceNamesTheKeyTheTextAndTheValueUsed) {
  EXPECT_EQ(unreadable(setting::waitMinutes.key, "five", "60").sentence(),
            "DownloadsWaitMinutes in Larkferry.conf is \"five\", not a number of minutes; using "
            "60.");
  EXPECT_EQ(outOfRange(setting::checkSeconds.key, "2", "5").sentence(),
            "DownloadsCheckSeconds in Larkferry.conf is \"2\", outside 5 to 3600 seconds; using "
            "5.");
  EXPECT_EQ(unreadable(setting::automatic.key, "maybe", "true").sentence(),
            "AutomaticDownloadsTransfer in Larkferry.conf is \"maybe\", neither true nor false; "
            "using true.");
  // A value cannot start a second line of a log, nor hide in a very long one.
  EXPECT_EQ(unreadable(setting::waitMinutes.key, "5\nMoved\xE2\x80\xA8\x7F", "60").sentence(),
            "DownloadsWaitMinutes in Larkferry.conf is \"5\\nMoved\\u2028\\x7f\", not a number "
            "of minutes; using 60.");
  const std::string shown =
      unreadable(setting::waitMinutes.key, std::string(100, '7'), "60").sentence();
  EXPECT_NE(shown.find(std::string(60, '7') + "…\""), std::string::npos) << shown;
}

TEST(UserSettingsFile, AMissingFileIsEveryDefaultAndAnUnreadableOneIsTold) {
  const TempDir home;
  const SettingsReading missing = readUserSettings(home.path() / "Larkferry.conf");
  EXPECT_EQ(missing.settings, UserSettings{});
  EXPECT_TRUE(missing.problems.empty());
  // A folder where the file should be cannot be read as one.
  fs::create_directory(home.path() / "Larkferry.conf");
  const SettingsReading folder = readUserSettings(home.path() / "Larkferry.conf");
  EXPECT_EQ(folder.settings, UserSettings{});
  ASSERT_EQ(folder.problems.size(), 1U);
  EXPECT_EQ(folder.problems[0].kind, SettingProblem::Kind::fileUnreadable);
  EXPECT_NE(folder.problems[0].sentence().find("every setting takes its default"),
            std::string::npos);
}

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
