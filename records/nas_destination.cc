#include "records/nas_destination.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "records/transfer_failure.h"

namespace larkferry {
namespace {

constexpr std::array kNetworkFileSystems = {"smbfs", "nfs", "afpfs", "webdav", "sshfs"};

// Characters a mount source may keep in the URL: RFC 3986 unreserved and
// reserved ones, less "?" and "#", which in a share name would cut the path
// short.
bool urlCharacter(unsigned char c) {
  // ASCII only, whatever the locale: every other byte is escaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  static constexpr std::string_view kAllowed = "-._~:/[]@!$&'()*+,;=";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Linux reports mount sources unescaped (the kernel's CIFS source, GVFS share
// names once decoded), so a share named "media files" has a space in its
// source. Such bytes are percent-encoded rather than refused: the URL must
// still name the share so that it can be mounted again. An escape already in
// the text is kept as it stands.
std::string urlEscaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool escape = c == '%' && i + 2 < text.size() &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    if (escape || (c != '%' && urlCharacter(c))) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  return url;
}

}  // namespace

std::optional<std::string> NASDestination::reconnectURL() const {
  if (fileSystem != "smbfs" || !mountSource.starts_with("//")) {
    return std::nullopt;
  }
  // Without a server there is nothing to connect to.
  if (mountSource.size() == 2 || mountSource[2] == '/') {
    return std::nullopt;
  }
  return "smb:" + urlEscaped(mountSource);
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
