// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "records/nas_destination.h"

namespace larkferry {

// The counts of one transfer pass.
struct TransferSummary {
  std::int64_t moved = 0;
  std::int64_t waiting = 0;
  std::int64_t failed = 0;
  std::int64_t freedBytes = 0;

  bool operator==(const TransferSummary&) const = default;

  // "2 moved · 1 waiting · 0 need attention · 1.2 MB cleared from Downloads"
  std::string description() const;
};

// A status snapshot for the user.
struct TransferStatus {
  bool connected = false;
  std::string message;
  std::int64_t localItems = 0;
  std::int64_t pending = 0;
  std::optional<NASDestination> destination;
  // The watched Downloads folder (records/downloads_folder.h).
  std::filesystem::path downloads;

  bool operator==(const TransferStatus&) const = default;
};

// A byte count in decimal units, file-size style: "0 bytes", "1 byte",
// "999 bytes", "12 KB", "1.2 MB", "3.45 GB".
std::string formatByteCount(std::int64_t bytes);

}  // namespace larkferry
