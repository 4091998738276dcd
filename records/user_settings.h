// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The user's settings: every key stored in ~/.config/Larkferry/Larkferry.conf,
// its default and its range, and the one rule that reads the file back. The
// tray application writes the file with QSettings in its INI form; this reads
// it as QSettings does, without Qt, so that larkferryctl and the application
// read one file one way:
//
//   - keys before any section, or in [General] (any case), are the settings;
//   - spaces and tabs around the key and the value are dropped;
//   - a value may be quoted ("5"), with backslash escapes (\" \\ \n \t \x35 \065 …);
//   - ";" starts a comment where it is outside quotes;
//   - a key may be percent-escaped (%41, %U0041), as QSettings writes odd keys;
//   - the last line of a key wins.
//
// A value that cannot be read, or one outside its range, is no error: the
// setting takes its default (or the nearest bound) and the reading carries a
// SettingProblem naming the key, the text found and the value used. Each front
// reports those once (the application in its activity log, larkferryctl on
// standard error). An unreadable number is never read as 0.
//
// Adding a setting: its key, default (and range) in `setting` below, a field
// in UserSettings, and one row in the table at the top of user_settings.cc.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace larkferry {

namespace setting {

// A true/false setting, stored as QSettings stores a bool ("true", "false").
// Read back: true/false, yes/no, on/off (any case), or a number (0 is false).
struct Switch {
  const char* key;
  bool fallback;
};

// A number held in [minimum, maximum]; stored as QSettings stores a double
// ("5", "0.5"). Read back: a decimal number, nothing after it.
struct Number {
  const char* key;
  double fallback;
  double minimum;
  double maximum;
  const char* unit;  // for the problem sentences: "minutes"

  bool contains(double value) const { return value >= minimum && value <= maximum; }
  // `value` held in range; not finite → the default.
  double clamped(double value) const;
};

inline constexpr Switch automatic{"AutomaticDownloadsTransfer", true};
inline constexpr Switch automaticallyReconnects{"AutomaticallyReconnectNAS", true};
inline constexpr Switch notifications{"DesktopNotifications", true};
// A notification after each pass that moved something ("3 items moved, …").
inline constexpr Switch movedNotifications{"NotifyMovedItems", false};
// The tray icon in one colour, the panel's own, rather than in the state's.
inline constexpr Switch monochromeTrayIcon{"MonochromeTrayIcon", false};
// A numbered re-download ("report (1).pdf") found identical to the entry it
// is numbered after on the NAS is removed locally rather than published again.
inline constexpr Switch removesIdenticalRedownloads{"RemoveIdenticalRedownloads", true};
inline constexpr Number waitMinutes{"DownloadsWaitMinutes", 60, 0, 10'080, "minutes"};
inline constexpr Number checkSeconds{"DownloadsCheckSeconds", 15, 5, 3'600, "seconds"};
// The largest rate of a transfer's copy and verifying NAS reads together, in
// megabytes (10^6 bytes) a second; 0 for none.
inline constexpr Number rateLimit{"RateLimitMegabytesPerSecond", 0, 0, 100'000, "MB/s"};
// Automatic passes wait while the network connection is metered, or while
// the computer runs on battery.
inline constexpr Switch waitWhenMetered{"WaitWhenMetered", true};
inline constexpr Switch waitOnBattery{"WaitOnBattery", false};

}  // namespace setting

inline constexpr double kDefaultWaitMinutes = setting::waitMinutes.fallback;
inline constexpr double kMaximumWaitMinutes = setting::waitMinutes.maximum;  // one week
inline constexpr double kDefaultCheckSeconds = setting::checkSeconds.fallback;
inline constexpr double kMinimumCheckSeconds = setting::checkSeconds.minimum;
inline constexpr double kMaximumCheckSeconds = setting::checkSeconds.maximum;

struct UserSettings {
  bool automatic = setting::automatic.fallback;
  bool automaticallyReconnects = setting::automaticallyReconnects.fallback;
  bool notifies = setting::notifications.fallback;
  bool notifiesMoves = setting::movedNotifications.fallback;
  bool monochromeTrayIcon = setting::monochromeTrayIcon.fallback;
  bool removesIdenticalRedownloads = setting::removesIdenticalRedownloads.fallback;
  double waitMinutes = setting::waitMinutes.fallback;
  double checkSeconds = setting::checkSeconds.fallback;
  double rateLimitMegabytesPerSecond = setting::rateLimit.fallback;
  bool waitWhenMetered = setting::waitWhenMetered.fallback;
  bool waitOnBattery = setting::waitOnBattery.fallback;

  friend bool operator==(const UserSettings&, const UserSettings&) = default;
};

// One value the reading did not take as written.
struct SettingProblem {
  enum class Kind {
    unreadable,      // not a value of the setting's kind: the default is used
    outOfRange,      // a number outside the range: the nearest bound is used
    fileUnreadable,  // the file exists but could not be read: every default is used
  };
  Kind kind = Kind::unreadable;
  std::string key;   // empty for fileUnreadable
  std::string text;  // the value as found (quotes and escapes undone); the error for fileUnreadable
  std::string used;  // the value in force, as the file stores it: "60", "true"

  // One line for a person: `DownloadsWaitMinutes in Larkferry.conf is "five",
  // not a number of minutes; using 60.` Control characters in the text are
  // shown as escapes, so a value cannot forge a second log line.
  std::string sentence() const;

  friend bool operator==(const SettingProblem&, const SettingProblem&) = default;
};

struct SettingsReading {
  UserSettings settings;
  std::vector<SettingProblem> problems;  // in the order of the keys above
};

// $XDG_CONFIG_HOME/Larkferry/Larkferry.conf for the user whose home `home` is
// (XDG_CONFIG_HOME counts only when HOME is `home`), else
// home/.config/Larkferry/Larkferry.conf.
std::filesystem::path userSettingsFile(const std::filesystem::path& home);

// The settings in `file`; a missing file is every default, no problem.
SettingsReading readUserSettings(const std::filesystem::path& file);
// The same rule over the file's text.
SettingsReading parseUserSettings(std::string_view fileText);

// One value of the settings section, as QSettings' value(key).toString()
// gives it. An unquoted comma makes QSettings read a list; `list` says so and
// `text` keeps the value as written.
struct IniValue {
  std::string text;
  bool list = false;

  friend bool operator==(const IniValue&, const IniValue&) = default;
};

// Every key of the [General] section (or before any section) of an INI text.
std::map<std::string, IniValue> readGeneralSection(std::string_view fileText);

}  // namespace larkferry
