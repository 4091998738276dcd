// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One table of settings files and what they read as. Both fronts are checked
// against it: larkferryctl (tests/user_settings_test.cc) and the application
// (tests/app/user_settings_fronts_test.cc), and QSettings against the reading
// of each value. No test framework here: the Qt tests include it too.

#include <ostream>
#include <string>
#include <vector>

#include "records/user_settings.h"

namespace larkferry::test {

struct SettingsRow {
  const char* name;
  std::string file;  // the text of Larkferry.conf
  UserSettings settings;
  std::vector<SettingProblem> problems;
};

inline void PrintTo(const SettingsRow& row, std::ostream* out) {
  *out << row.name;
}

inline SettingProblem unreadable(const char* key, std::string text, std::string used) {
  return SettingProblem{.kind = SettingProblem::Kind::unreadable,
                        .key = key,
                        .text = std::move(text),
                        .used = std::move(used)};
}

inline SettingProblem outOfRange(const char* key, std::string text, std::string used) {
  return SettingProblem{.kind = SettingProblem::Kind::outOfRange,
                        .key = key,
                        .text = std::move(text),
                        .used = std::move(used)};
}

inline const std::vector<SettingsRow>& settingsRows() {
  using setting::waitMinutes;
  static const std::vector<SettingsRow> rows = {
      // The seven lines that once read differently in the two fronts.
      {"Plain", "[General]\nDownloadsWaitMinutes=5\n", {.waitMinutes = 5}, {}},
      {"TrailingLetters",
       "[General]\nDownloadsWaitMinutes=12abc\n",
       {},
       {unreadable(waitMinutes.key, "12abc", "60")}},
      {"SpacesAroundEquals", "[General]\nDownloadsWaitMinutes = 5\n", {.waitMinutes = 5}, {}},
      {"Quoted", "[General]\nDownloadsWaitMinutes=\"5\"\n", {.waitMinutes = 5}, {}},
      {"Overflow",
       "[General]\nDownloadsWaitMinutes=1e400\n",
       {},
       {unreadable(waitMinutes.key, "1e400", "60")}},
      {"Empty", "[General]\nDownloadsWaitMinutes=\n", {}, {unreadable(waitMinutes.key, "", "60")}},
      {"Hexadecimal",
       "[General]\nDownloadsWaitMinutes=0x10\n",
       {},
       {unreadable(waitMinutes.key, "0x10", "60")}},
      // A word is not 0: an unreadable wait is the default, never no wait.
      {"Word",
       "[General]\nDownloadsWaitMinutes=five\n",
       {},
       {unreadable(waitMinutes.key, "five", "60")}},
      {"Negative",
       "[General]\nDownloadsWaitMinutes=-10\n",
       {.waitMinutes = 0},
       {outOfRange(waitMinutes.key, "-10", "0")}},
      {"AboveAWeek",
       "[General]\nDownloadsWaitMinutes=20000\n",
       {.waitMinutes = 10'080},
       {outOfRange(waitMinutes.key, "20000", "10080")}},
      {"Infinity",
       "[General]\nDownloadsWaitMinutes=inf\n",
       {},
       {unreadable(waitMinutes.key, "inf", "60")}},
      {"Fraction", "[General]\nDownloadsWaitMinutes=0.5\n", {.waitMinutes = 0.5}, {}},
      {"Zero", "[General]\nDownloadsWaitMinutes=0\n", {.waitMinutes = 0}, {}},
      // The file's form.
      {"NoSectionHeader", "DownloadsWaitMinutes=12\n", {.waitMinutes = 12}, {}},
      {"GeneralInLowerCase", "[general]\nDownloadsWaitMinutes=12\n", {.waitMinutes = 12}, {}},
      {"AnotherSection", "[Window]\nDownloadsWaitMinutes=12\n", {}, {}},
      {"BackInGeneral",
       "[Window]\nDownloadsWaitMinutes=12\n[General]\nDownloadsWaitMinutes=7\n",
       {.waitMinutes = 7},
       {}},
      {"LastLineWins",
       "[General]\nDownloadsWaitMinutes=5\nDownloadsWaitMinutes=9\n",
       {.waitMinutes = 9},
       {}},
      {"Comments",
       "; hand-edited\n[General]\n  ; the wait\nDownloadsWaitMinutes=5 ; minutes\n",
       {.waitMinutes = 5},
       {}},
      {"TabsAndCarriageReturns",
       "[General]\r\n\tDownloadsWaitMinutes\t=\t5\t\r\n",
       {.waitMinutes = 5},
       {}},
      {"QuotedWithSpaces", "[General]\nDownloadsWaitMinutes=\" 5 \"\n", {.waitMinutes = 5}, {}},
      {"Escapes", "[General]\nDownloadsWaitMinutes=\\x35\\060\n", {.waitMinutes = 50}, {}},
      {"PercentEscapedKey", "[General]\nDownloads%57aitMinutes=5\n", {.waitMinutes = 5}, {}},
      {"SimilarKey", "[General]\nDownloadsWaitMinutesX=5\n", {}, {}},
      {"AList",
       "[General]\nDownloadsWaitMinutes=5, 6\n",
       {},
       {unreadable(waitMinutes.key, "5, 6", "60")}},
      {"ControlCharacterInText",
       "[General]\nDownloadsWaitMinutes=\"5\\nMoved everything.\"\n",
       {},
       {unreadable(waitMinutes.key, "5\nMoved everything.", "60")}},
      // The other keys, each by the same rules.
      {"Interval", "[General]\nDownloadsCheckSeconds=30\n", {.checkSeconds = 30}, {}},
      {"IntervalBelowFive",
       "[General]\nDownloadsCheckSeconds=2\n",
       {.checkSeconds = 5},
       {outOfRange(setting::checkSeconds.key, "2", "5")}},
      {"IntervalWord",
       "[General]\nDownloadsCheckSeconds=often\n",
       {},
       {unreadable(setting::checkSeconds.key, "often", "15")}},
      {"Switches",
       "[General]\nAutomaticDownloadsTransfer=false\nAutomaticallyReconnectNAS=no\n"
       "DesktopNotifications = \"FALSE\"\n",
       {.automatic = false, .automaticallyReconnects = false, .notifies = false},
       {}},
      {"SwitchesAsNumbers",
       "[General]\nAutomaticDownloadsTransfer=0\nAutomaticallyReconnectNAS=2\n",
       {.automatic = false, .automaticallyReconnects = true},
       {}},
      {"SwitchUnreadable",
       "[General]\nAutomaticDownloadsTransfer=maybe\nDesktopNotifications=\n",
       {},
       {unreadable(setting::automatic.key, "maybe", "true"),
        unreadable(setting::notifications.key, "", "true")}},
      {"RateLimit",
       "[General]\nRateLimitMegabytesPerSecond=20\n",
       {.rateLimitMegabytesPerSecond = 20},
       {}},
      {"RateLimitNegative",
       "[General]\nRateLimitMegabytesPerSecond=-3\n",
       {},
       {outOfRange(setting::rateLimit.key, "-3", "0")}},
      {"MeteredAndBattery",
       "[General]\nWaitWhenMetered=false\nWaitOnBattery=true\n",
       {.waitWhenMetered = false, .waitOnBattery = true},
       {}},
      {"EveryKey",
       "[General]\nAutomaticDownloadsTransfer=true\nAutomaticallyReconnectNAS=false\n"
       "DesktopNotifications=true\nDownloadsCheckSeconds=60\nDownloadsWaitMinutes=30\n"
       "UpdateFeedURL=https://example.invalid/feed\n",
       {.automaticallyReconnects = false, .waitMinutes = 30, .checkSeconds = 60},
       {}},
  };
  return rows;
}

}  // namespace larkferry::test
