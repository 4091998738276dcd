// Temporary stand-in while the /proc scan is written.
#include "platform/open_files.h"

#include <stdexcept>

namespace larkferry {
bool anyProcessHolds(const FileKeySet&, const std::filesystem::path&) {
  throw std::runtime_error("open-file scan not yet available");
}
}  // namespace larkferry
