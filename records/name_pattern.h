// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A shell-style pattern for one file name: "*" any run of characters, "?"
// one character, "[abc]", "[a-z]" and "[!abc]" (or "[^abc]") one character
// of a set or outside it, "\" the next character as it stands. Characters
// are Unicode code points of the UTF-8 name; a byte that is not UTF-8 is one
// character of its own that only the same byte matches. Without case, both
// sides are compared in lower case (full Unicode simple case mapping:
// "RÉSUMÉ.PDF" matches "résumé.*").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkferry {

class NamePattern {
 public:
  enum class Case { ignored, matters };

  // Throws std::invalid_argument with what is wrong, as the end of a
  // sentence: "is empty", "has a \"[\" without its \"]\"", …
  NamePattern(std::string_view text, Case letterCase);

  bool matches(std::string_view name) const;
  const std::string& text() const { return text_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { literal, anyOne, anyRun, set } kind;
    char32_t literal = 0;
    std::vector<Range> ranges{};  // for a set
    bool negated = false;         // for a set
    bool matches(char32_t c) const;
  };

  std::string text_;
  Case case_;
  std::vector<Token> tokens_;
};

}  // namespace larkferry
