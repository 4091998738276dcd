#include "app/version.h"

namespace larkferry {

const char* applicationVersion() {
  return LARKFERRY_VERSION;
}

}  // namespace larkferry
