// Temporary stand-in while the libmount-backed table is written.
#include "platform/mount_table.h"

#include <stdexcept>

namespace larkferry {
MountTable::MountTable() : mountinfoFile_("/proc/self/mountinfo") {}
MountTable::MountTable(std::filesystem::path mountinfoFile)
    : mountinfoFile_(std::move(mountinfoFile)) {}
MountInfo MountTable::mountHolding(const std::filesystem::path&) const {
  throw std::runtime_error("mount table not yet available");
}
}  // namespace larkferry
