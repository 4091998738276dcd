#pragma once

// The user's settings as the tray application stores them
// (~/.config/Larkferry/Larkferry.conf, QSettings' INI form) and the one rule
// both fronts use to read the timing back. No Qt here: larkferryctl reads the
// same file.

#include <filesystem>
#include <optional>

namespace larkferry {

inline constexpr double kDefaultWaitMinutes = 60;
inline constexpr double kMaximumWaitMinutes = 10'080;  // one week
inline constexpr double kDefaultCheckSeconds = 15;
inline constexpr double kMinimumCheckSeconds = 5;
inline constexpr double kMaximumCheckSeconds = 3'600;

// A stored wait put in range: not finite → 60; otherwise held in [0, 10080].
double clampedWaitMinutes(double stored);
// A stored interval put in range: not finite → 15; otherwise held in [5, 3600].
double clampedCheckSeconds(double stored);

// $XDG_CONFIG_HOME/Larkferry/Larkferry.conf for the user whose home `home` is
// (XDG_CONFIG_HOME counts only when HOME is `home`), else
// home/.config/Larkferry/Larkferry.conf.
std::filesystem::path userSettingsFile(const std::filesystem::path& home);

// The number stored under `key` in the [General] section of `file`, as
// QSettings writes a double; nullopt when the file or key is missing or the
// value is not a number.
std::optional<double> storedNumber(const std::filesystem::path& file, const char* key);

// The wait in minutes the user chose, clamped; the default when none is stored.
double storedWaitMinutes(const std::filesystem::path& home);

}  // namespace larkferry
