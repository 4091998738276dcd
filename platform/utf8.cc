/*
 * Splits bytes into well-formed UTF-8 sequences, either to check them or to make them displayable.
 * Both public functions repeatedly ask sequenceLength about the front of what remains and drop
 * that many bytes, a length of 0 meaning malformed.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace larkferry {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0
// when there is none (overlong forms and surrogates are not well formed).
std::size_t sequenceLength(std::string_view bytes) {
  // Needs at least one byte; both callers test for empty first.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) {
    return 0;
  }
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
  // 82 AC gives 0x2, then 0x82, then 0x20AC.
  std::uint32_t code = lead & (0xFFu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum 0x800, and ED A0 80 to the surrogate 0xD800; both are
  // refused.
  const bool valid = code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return valid ? length : 0;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = sequenceLength(bytes);
    if (length == 0) {
      return false;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

std::string displayableUTF8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = sequenceLength(bytes);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      // Skipping a single byte lets a valid sequence right after it be found; a cut-off E2 82
      // yields two replacement characters.
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

}  // namespace larkferry
