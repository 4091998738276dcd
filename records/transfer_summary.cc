// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/transfer_summary.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace larkferry {

std::string formatByteCount(std::int64_t bytes) {
  if (bytes == 1 || bytes == -1) {
    return std::to_string(bytes) + " byte";
  }
  if (bytes > -1000 && bytes < 1000) {
    return std::to_string(bytes) + " bytes";
  }
  // Kilobytes whole, megabytes to one place, larger units to two, as file
  // sizes are usually shown.
  static constexpr std::array<const char*, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr std::array<int, 6> kPlaces = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size()) {
    // Round first, so 999,999 bytes reads "1 MB" rather than "1000 KB".
    const double scale = std::pow(10.0, kPlaces[unit]);
    if (std::fabs(std::round(value * scale) / scale) < 1000.0) {
      break;
    }
    value /= 1000.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", kPlaces[unit], value, kUnits[unit]);
  return text;
}

std::string TransferSummary::description() const {
  return std::to_string(moved) + " moved · " + std::to_string(waiting) + " waiting · " +
         std::to_string(failed) + " need attention · " + formatByteCount(freedBytes) +
         " cleared from Downloads";
}

}  // namespace larkferry
