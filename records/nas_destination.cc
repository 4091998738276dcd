#include "records/nas_destination.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "records/transfer_failure.h"

namespace larkferry {
namespace {

constexpr std::array kNetworkFileSystems = {"smbfs", "nfs", "afpfs", "webdav", "sshfs"};

// Characters a URL may hold as they stand (RFC 3986 unreserved, reserved and
// the percent sign of an escape).
bool urlCharacter(unsigned char c) {
  if (std::isalnum(c)) {
    return true;
  }
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validURLText(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!urlCharacter(c)) {
      return false;
    }
    if (c == '%' &&
        (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> NASDestination::reconnectURL() const {
  if (fileSystem != "smbfs" || !mountSource.starts_with("//")) {
    return std::nullopt;
  }
  std::string url = "smb:" + mountSource;
  const auto authorityEnd = url.find('/', 6);
  const bool hasHost = authorityEnd != 6 && url.size() > 6;
  if (!hasHost || !validURLText(url)) {
    return std::nullopt;
  }
  return url;
}

std::string standardizedPath(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

NASDestination NASDestination::inspect(const std::filesystem::path& folder,
                                       const MountTable& mounts) {
  MountInfo mount;
  try {
    mount = mounts.mountHolding(folder);
  } catch (const std::system_error&) {
    throw TransferFailure(
        "The NAS folder is unavailable. Local downloads will stay on this computer.");
  }
  const bool network = std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(),
                                 mount.fileSystem) != kNetworkFileSystems.end();
  if (!network || mount.mountPoint == "/" || mount.local) {
    throw TransferFailure("Choose a folder on a mounted network share, rather than a local disk.");
  }
  return NASDestination{standardizedPath(folder), mount.mountPoint, mount.mountSource,
                        mount.fileSystem};
}

}  // namespace larkferry
