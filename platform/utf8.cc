// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/utf8.h"

#include <cstdint>
#include <cstdio>

namespace larkferry {

namespace {

// A well-formed UTF-8 sequence at the start of some bytes: its length (0
// when there is none; overlong forms and surrogates are not well formed) and
// the character it encodes.
struct Sequence {
  std::size_t length = 0;
  std::uint32_t code = 0;
};

Sequence sequenceAt(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    return {1, lead};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000;
  } else {
    return {};
  }
  if (bytes.size() < length) {
    return {};
  }
  std::uint32_t code = lead & (0xFFu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) {
      return {};
    }
    code = (code << 6) | (next & 0x3F);
  }
  const bool valid = code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return valid ? Sequence{length, code} : Sequence{};
}

// `bytes` with U+FFFD for each byte that begins no well-formed sequence, and
// each character as `show(code, sequence, text)` appends it.
template <typename Show>
std::string rewritten(std::string_view bytes, Show show) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence sequence = sequenceAt(bytes);
    if (sequence.length == 0) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      show(sequence.code, bytes.substr(0, sequence.length), text);
      bytes.remove_prefix(sequence.length);
    }
  }
  return text;
}

// Whether `code` could break a line, steer a terminal or turn the reading
// order: the C0 controls, DEL, the C1 controls, the line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates.
bool shownAsEscape(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void appendEscape(std::uint32_t code, std::string& text) {
  switch (code) {
    case '\n':
      text += "\\n";
      return;
    case '\r':
      text += "\\r";
      return;
    case '\t':
      text += "\\t";
      return;
    default:
      break;
  }
  char escape[8];
  std::snprintf(escape, sizeof escape, code <= 0x7F ? "\\x%02x" : "\\u%04x",
                static_cast<unsigned>(code));
  text += escape;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = sequenceAt(bytes).length;
    if (length == 0) {
      return false;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

std::string displayableUTF8(std::string_view bytes) {
  return rewritten(bytes, [](std::uint32_t, std::string_view sequence, std::string& text) {
    text.append(sequence);
  });
}

std::string visibleText(std::string_view bytes) {
  return rewritten(bytes, [](std::uint32_t code, std::string_view sequence, std::string& text) {
    if (shownAsEscape(code)) {
      appendEscape(code, text);
    } else {
      text.append(sequence);
    }
  });
}

}  // namespace larkferry
