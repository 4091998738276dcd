// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace larkferry {

// "15 s", "4 min", "1 h": a wait as the log and the command line show it.
std::string describeWait(double seconds);

}  // namespace larkferry
