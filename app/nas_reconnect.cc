// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/nas_reconnect.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QUrl>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/bounded_command.h"

namespace larkferry {
namespace {

using Clock = std::chrono::steady_clock;

bool alreadyMounted(const BoundedCommandResult& result) {
  return result.output.find("already mounted") != std::string::npos;
}

}  // namespace

double systemUptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string gvfsFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or empty variable falls back to the per-user runtime folder. Trailing slashes are
  // dropped, so "/run/user/1000/" gives "/run/user/1000/gvfs".
  std::string base = runtime && *runtime ? runtime : "/run/user/" + std::to_string(getuid());
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  return base + "/gvfs";
}

bool GioMount::operator()(const std::string& url, const std::string& mountPoint) const {
  BoundedCommandResult result = runBoundedCommand({program, "mount", url}, limit);
  // A failure that says the share is already mounted counts as success. Otherwise a second try
  // asks for an anonymous mount. Both tries and the listing below have a limit each, so the whole
  // call can take about three times the limit.
  if (!result.succeeded() && !alreadyMounted(result)) {
    result = runBoundedCommand({program, "mount", "-a", url}, limit);
    if (!result.succeeded() && !alreadyMounted(result))
      return false;
  }
  // Listed in a child, within the limit, because a frozen server blocks a
  // listing for as long as it stays frozen.
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (runBoundedCommand({"ls", "-A", "--", mountPoint}, left).succeeded())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool NASReconnect::defaultMountPointMissing(const std::string& path) {
  struct stat info {};
  // Only a path that does not exist counts as missing. Any other error means something may still
  // be there, and no mount is tried.
  return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

NASReconnect::NASReconnect(MountPointMissing mountPointMissing, MountShare mountShare,
                           std::string shareFolder)
    : mountPointMissing_(std::move(mountPointMissing)),
      mountShare_(std::move(mountShare)),
      shareFolder_(std::move(shareFolder)) {}

bool NASReconnect::attempt(const TransferStatus& status, double uptime) {
  if (status.connected) {
    // Forgetting the attempt lets the next loss of the connection be tried without waiting out the
    // throttle.
    lastAttempt_.reset();
    return false;
  }
  if (!status.destination)
    return false;
  const NASDestination& destination = *status.destination;
  std::optional<std::string> reconnectURL = destination.reconnectURL();
  if (!reconnectURL)
    return false;

  QUrl url(QString::fromStdString(*reconnectURL), QUrl::StrictMode);
  if (!url.isValid())
    return false;
  if (url.host().isEmpty())
    return false;
  // Exactly one path segment, the share itself: "/media" passes, "/media/films" and "/" do not.
  if (url.path().split(u'/', Qt::SkipEmptyParts).size() != 1)
    return false;
  if (url.hasQuery() || url.hasFragment())
    return false;

  // GVFS shows every share as a folder directly below its own folder.
  std::filesystem::path parent = std::filesystem::path(destination.mountPoint).parent_path();
  if (parent.string() != shareFolder_)
    return false;

  // The throttle applies per destination, so switching to a different one is tried at once.
  if (lastAttempt_ && lastAttempt_->destination == destination &&
      uptime - lastAttempt_->uptime < kThrottleSeconds) {
    return false;
  }
  if (!mountPointMissing_(destination.mountPoint))
    return false;

  url.setPassword(QString());
  const QString mounted = url.toString(QUrl::FullyEncoded);
  if (mounted.isEmpty())
    return false;

  // Recorded before mounting, so a failed attempt is throttled too.
  lastAttempt_ = Attempt{destination, uptime};
  return mountShare_(mounted.toStdString(), destination.mountPoint);
}

}  // namespace larkferry
