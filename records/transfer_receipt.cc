// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/transfer_receipt.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace larkferry {

bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !name.starts_with(kHiddenPrefix);
}

namespace {

// A key of a content manifest must stay inside the item.
bool relativeKey(std::string_view key) {
  if (key.starts_with('/')) {
    return false;
  }
  // Walks the key one component at a time: "a/../b" gives "a", then "..", and is refused. The
  // empty key, which stands for the root, skips the loop and passes.
  while (!key.empty()) {
    const auto slash = key.find('/');
    const auto component = key.substr(0, slash);
    if (component == "." || component == "..") {
      return false;
    }
    key = slash == std::string_view::npos ? std::string_view() : key.substr(slash + 1);
  }
  return true;
}

}  // namespace

bool TransferReceipt::isValid() const {
  if (!isUUID(id) || !validName(name) || !validName(targetName) || !contents.contains("") ||
      !identities.contains("") || phase == Phase::unknown) {
    return false;
  }
  for (const auto& [key, content] : contents) {
    if (!relativeKey(key)) {
      return false;
    }
  }
  return true;
}

std::string makeUUID() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
  // 16 are in.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  // Sets the version and variant bits: 0xFF would become 0x4F here and 0xBF below, while the other
  // bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace larkferry
