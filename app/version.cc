// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/version.h"

namespace larkferry {

const char* applicationVersion() {
  return LARKFERRY_VERSION;
}

}  // namespace larkferry
