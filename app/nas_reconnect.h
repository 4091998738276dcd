// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Silent remounting of a vanished SMB share. The model asks attempt() with
// every status read it makes while automatic reconnection is on; an attempt
// mounts only a GVFS SMB share folder that is gone, at most once per 30
// seconds for the same destination, and never asks the user anything.
// Everything here runs on the model's worker thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "records/transfer_summary.h"

namespace larkferry {

// Seconds of a monotonic clock (CLOCK_MONOTONIC): the uptime attempt() takes.
double systemUptime();

// The folder under which GVFS shows its shares: $XDG_RUNTIME_DIR/gvfs, or
// /run/user/UID/gvfs without the variable.
std::string gvfsFolder();

// Mounts an SMB share with gio: first with the credentials the keyring holds
// (`gio mount URL`), then anonymously (`gio mount -a URL`). Each run gets
// standard input from /dev/null and `limit`, because gio waits forever on a
// share the guest cannot enter. A share already mounted counts as mounted.
// After a mount it waits, within `limit`, until `mountPoint` can be listed:
// GVFS answers I/O errors for about a second after mounting.
struct GioMount {
  std::chrono::milliseconds limit{60'000};
  std::string program = "gio";

  bool operator()(const std::string& url, const std::string& mountPoint) const;
};

class NASReconnect {
 public:
  // True when the mount point does not exist.
  using MountPointMissing = std::function<bool(const std::string& path)>;
  // Mounts the share named by `url`, which shows at `mountPoint`; true on success.
  using MountShare = std::function<bool(const std::string& url, const std::string& mountPoint)>;

  // lstat fails with ENOENT, and nothing else.
  static bool defaultMountPointMissing(const std::string& path);

  explicit NASReconnect(MountPointMissing mountPointMissing = defaultMountPointMissing,
                        MountShare mountShare = GioMount{}, std::string shareFolder = gvfsFolder());

  // True only when a mount was made and reported success. Never throws.
  bool attempt(const TransferStatus& status, double uptime);
  bool attempt(const TransferStatus& status) { return attempt(status, systemUptime()); }

  static constexpr double kThrottleSeconds = 30;

 private:
  struct Attempt {
    NASDestination destination;
    double uptime;
  };
  std::optional<Attempt> lastAttempt_;
  MountPointMissing mountPointMissing_;
  MountShare mountShare_;
  std::string shareFolder_;
};

}  // namespace larkferry
