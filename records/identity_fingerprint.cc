// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/identity_fingerprint.h"

#include <charconv>
#include <stdexcept>

#include "platform/sha256.h"
#include "platform/utf8.h"
#include "records/json_codec.h"

namespace larkferry {

namespace {

// A snapshot key as the canonical writer puts it.
void appendKey(std::string& text, const std::string& key) {
  if (!isValidUTF8(key)) {
    throw std::invalid_argument("A snapshot key is not valid UTF-8.");
  }
  appendJsonString(text, key);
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
    appendKey(text, key);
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
