/*
 * Finds the settings file for a home folder, reads one number out of its INI text and holds it in
 * range. storedWaitMinutes runs these three steps in a row; a missing file or key, or text that is
 * no number, gives the default. Each call opens and reads the file anew.
 */
#include "records/user_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace larkferry {

namespace fs = std::filesystem;

double clampedWaitMinutes(double stored) {
  // The finite test comes first because clamp would hand NaN back unchanged. So -5 becomes 0,
  // 20000 becomes 10080, and infinity becomes 60 rather than the maximum.
  return std::isfinite(stored) ? std::clamp(stored, 0.0, kMaximumWaitMinutes) : kDefaultWaitMinutes;
}

double clampedCheckSeconds(double stored) {
  return std::isfinite(stored) ? std::clamp(stored, kMinimumCheckSeconds, kMaximumCheckSeconds)
                               : kDefaultCheckSeconds;
}

fs::path userSettingsFile(const fs::path& home) {
  const char* userHome = std::getenv("HOME");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const bool ownConfig = configHome != nullptr && fs::path(configHome).is_absolute() &&
                         userHome != nullptr &&
                         fs::path(userHome).lexically_normal() == home.lexically_normal();
  return (ownConfig ? fs::path(configHome) : home / ".config") / "Larkferry" / "Larkferry.conf";
}

std::optional<double> storedNumber(const fs::path& file, const char* key) {
  std::ifstream in(file);
  // The "=" keeps a longer key with the same beginning from matching.
  const std::string prefix = std::string(key) + "=";
  std::string line;
  bool general = true;  // keys before any section header belong to [General]
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      general = line.starts_with("[General]");
      continue;
    }
    if (!general || !line.starts_with(prefix)) {
      continue;
    }
    const std::string text = line.substr(prefix.size());
    try {
      std::size_t used = 0;
      const double value = std::stod(text, &used);
      if (used > 0) {
        return value;
      }
    } catch (const std::exception&) {
      // "inf" and "nan" parse; anything else that is not a number counts as absent.
    }
    // The first line with the key decides; a later duplicate is not read.
    return std::nullopt;
  }
  return std::nullopt;
}

double storedWaitMinutes(const fs::path& home) {
  const auto stored = storedNumber(userSettingsFile(home), "DownloadsWaitMinutes");
  return stored ? clampedWaitMinutes(*stored) : kDefaultWaitMinutes;
}

}  // namespace larkferry
