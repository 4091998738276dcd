// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/wait_text.h"

#include <algorithm>
#include <cmath>

namespace larkferry {

namespace {
constexpr double kInstantSlack = 0.5;  // seconds
}  // namespace

std::string describeWait(double seconds) {
  // Up to the next whole second, but a wait that reads a hair over a whole
  // second (its instant and "now" taken a moment apart) is that second: an
  // hour measured as 3600.0002 s is "60 min", not "61 min".
  const double whole = std::ceil(std::max(seconds - kInstantSlack, 0.0));
  if (whole < 60) {
    return std::to_string(static_cast<long long>(whole)) + " s";
  }
  const long long minutes = static_cast<long long>(std::ceil(whole / 60));
  if (minutes < 60 || minutes % 60 != 0) {
    return std::to_string(minutes) + " min";
  }
  return std::to_string(minutes / 60) + " h";
}

}  // namespace larkferry
