// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/name_pattern.h"

#include <locale.h>
#include <wctype.h>

#include <stdexcept>

namespace larkferry {

namespace {

// Bytes that are not UTF-8 become characters no code point can be.
constexpr char32_t kStrayByte = 0x110000;

// The characters of `text`, as UTF-8 decodes them.
std::u32string characters(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80           ? 1
                       : (byte >> 5) == 0x6  ? 2
                       : (byte >> 4) == 0xE  ? 3
                       : (byte >> 3) == 0x1E ? 4
                                             : 0;
    char32_t c = length == 1   ? byte
                 : length == 2 ? byte & 0x1F
                 : length == 3 ? byte & 0x0F
                               : byte & 0x07;
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && c >= kSmallest[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!valid) {
      out.push_back(kStrayByte + byte);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// Lower case by the C.UTF-8 locale's tables, which hold the whole of
// Unicode's simple case mapping; ASCII alone where that locale is missing.
char32_t lowerCase(char32_t c) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c >= kStrayByte) {
    return c;
  }
  if (unicode != static_cast<locale_t>(0)) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode));
  }
  return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

std::u32string folded(std::u32string text, NamePattern::Case letterCase) {
  if (letterCase == NamePattern::Case::ignored) {
    for (char32_t& c : text) {
      c = lowerCase(c);
    }
  }
  return text;
}

}  // namespace

bool NamePattern::Token::matches(char32_t c) const {
  switch (kind) {
    case Kind::literal:
      return c == literal;
    case Kind::anyOne:
    case Kind::anyRun:
      return true;
    case Kind::set:
      break;
  }
  bool inside = false;
  for (const Range& range : ranges) {
    inside = inside || (c >= range.first && c <= range.last);
  }
  return inside != negated;
}

NamePattern::NamePattern(std::string_view text, Case letterCase) : text_(text), case_(letterCase) {
  if (text.empty()) {
    throw std::invalid_argument("is empty");
  }
  if (text.find('/') != std::string_view::npos) {
    throw std::invalid_argument("has a \"/\", which no name holds");
  }
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("has a NUL character");
  }
  const std::u32string pattern = folded(characters(text), letterCase);
  std::size_t i = 0;
  const auto escaped = [&]() -> char32_t {
    if (++i >= pattern.size()) {
      throw std::invalid_argument("ends with a \"\\\" that escapes nothing");
    }
    return pattern[i];
  };
  for (; i < pattern.size(); ++i) {
    const char32_t c = pattern[i];
    if (c == U'*') {
      // A run of stars matches what one does.
      if (tokens_.empty() || tokens_.back().kind != Token::Kind::anyRun) {
        tokens_.push_back(Token{Token::Kind::anyRun});
      }
    } else if (c == U'?') {
      tokens_.push_back(Token{Token::Kind::anyOne});
    } else if (c == U'\\') {
      tokens_.push_back(Token{Token::Kind::literal, escaped()});
    } else if (c == U'[') {
      Token set{Token::Kind::set};
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == U'!' || pattern[j] == U'^')) {
        set.negated = true;
        ++j;
      }
      // A "]" right after the opening (or its "!") is a member, as in a shell.
      bool first = true;
      for (;; first = false) {
        if (j >= pattern.size()) {
          throw std::invalid_argument("has a \"[\" without its \"]\"");
        }
        if (pattern[j] == U']' && !first) {
          break;
        }
        char32_t low = pattern[j];
        if (low == U'\\') {
          i = j;
          low = escaped();
          j = i;
        }
        char32_t high = low;
        if (j + 2 < pattern.size() && pattern[j + 1] == U'-' && pattern[j + 2] != U']') {
          j += 2;
          high = pattern[j];
          if (high == U'\\') {
            i = j;
            high = escaped();
            j = i;
          }
          if (high < low) {
            throw std::invalid_argument("has a range that runs backwards");
          }
        }
        set.ranges.push_back(Range{low, high});
        ++j;
      }
      i = j;
      tokens_.push_back(std::move(set));
    } else {
      tokens_.push_back(Token{Token::Kind::literal, c});
    }
  }
}

bool NamePattern::matches(std::string_view name) const {
  const std::u32string subject = folded(characters(name), case_);
  // One star at a time is enough to backtrack to: a later star can match
  // whatever an earlier one would have had to take.
  std::size_t t = 0;
  std::size_t s = 0;
  std::optional<std::size_t> starToken;
  std::size_t starSubject = 0;
  while (s < subject.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::anyRun) {
      starToken = t++;
      starSubject = s;
    } else if (t < tokens_.size() && tokens_[t].matches(subject[s])) {
      ++t;
      ++s;
    } else if (starToken) {
      t = *starToken + 1;
      s = ++starSubject;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::anyRun) {
    ++t;
  }
  return t == tokens_.size();
}

}  // namespace larkferry
