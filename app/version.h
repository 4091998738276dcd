// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace larkferry {

// The version this build was made from ("0.1.0"), set by CMake.
const char* applicationVersion();

}  // namespace larkferry
