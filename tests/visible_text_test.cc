// SPDX-License-Identifier: GPL-3.0-or-later
// visibleText: what every front shows of a name. A character that could
// break a line, steer a terminal or turn the reading order is shown as an
// escape; everything else, and a text already escaped, is shown as it is.

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace larkferry {
namespace {

struct Case {
  const char* what;
  std::string raw;
  std::string shown;
};

TEST(VisibleText, MakesEveryLineBreakAndControlVisible) {
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"accents and emoji", "caf\u00e9 \U0001F600.txt", "caf\u00e9 \U0001F600.txt"},
      {"a forged second line", "a.txt\n12:00:00  Moved b.txt", "a.txt\\n12:00:00  Moved b.txt"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"NUL, BEL and DEL",
       std::string("a\0b\x07"
                   "c\x7f",
                   6),
       "a\\x00b\\x07c\\x7f"},
      {"C1 next line", "a\u0085b", "a\\u0085b"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"right-to-left override", "invoice\u202Efdp.exe", "invoice\\u202efdp.exe"},
      {"isolate", "a\u2066b\u2069", "a\\u2066b\\u2069"},
      {"not UTF-8", "bad\xff\n", "bad\uFFFD\\n"},
      {"backslashes as they are", "C:\\new\\temp", "C:\\new\\temp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleText(c.raw), c.shown) << c.what;
    // Escaped twice reads as escaped once: the engine's lines may pass a
    // front that escapes again.
    EXPECT_EQ(visibleText(c.shown), c.shown) << c.what;
  }
}

}  // namespace
}  // namespace larkferry
