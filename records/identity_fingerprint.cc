// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/identity_fingerprint.h"

#include <charconv>
#include <stdexcept>

#include "platform/sha256.h"
#include "platform/utf8.h"

namespace larkferry {

namespace {

// A JSON string as the canonical writer puts it: quotes and backslashes
// escaped, control characters as \b \f \n \r \t or \u00xx (lower-case hex),
// everything else, UTF-8 included, as it is.
void appendString(std::string& text, const std::string& value) {
  if (!isValidUTF8(value)) {
    throw std::invalid_argument("A snapshot key is not valid UTF-8.");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  text += '"';
  for (const char c : value) {
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\b':
        text += "\\b";
        break;
      case '\f':
        text += "\\f";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          text += "\\u00";
          text += kHex[(c >> 4) & 0x0F];
          text += kHex[c & 0x0F];
        } else {
          text += c;
        }
    }
  }
  text += '"';
}

template <class Number>
void appendMember(std::string& text, const char* nameAndColon, Number value) {
  text += nameAndColon;
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end);
}

}  // namespace

std::string identityFingerprint(const IdentitySnapshot& snapshot) {
  std::string text = "{";
  text.reserve(160 * snapshot.size() + 2);
  bool first = true;
  for (const auto& [key, identity] : snapshot) {
    if (!first) {
      text += ',';
    }
    first = false;
    appendString(text, key);
    // The members in ascending order of their names.
    appendMember(text, ":{\"device\":", identity.device);
    appendMember(text, ",\"flags\":", identity.flags);
    appendMember(text, ",\"inode\":", identity.inode);
    appendMember(text, ",\"mode\":", identity.mode);
    appendMember(text, ",\"modifiedNanoseconds\":", identity.modifiedNanoseconds);
    appendMember(text, ",\"modifiedSeconds\":", identity.modifiedSeconds);
    appendMember(text, ",\"size\":", identity.size);
    text += '}';
  }
  text += '}';
  return sha256Hex(text);
}

}  // namespace larkferry
