// SPDX-License-Identifier: GPL-3.0-or-later
// The removal rule: the comparisons every removal decision rests on.

#include "engine/manifest_compare.h"

namespace larkferry {

namespace {

// The last component of a manifest key begins with "._": the AppleDouble
// companion files some shares show beside every file.
bool isAppleDoubleKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return key.compare(start, 2, "._") == 0;
}

}  // namespace

bool matches(const ContentManifest& expected, const ContentManifest& actual) {
  // One walk over both sorted maps. An entry of `actual` that does not meet
  // the next expected key is either an extra "._" companion, which is
  // forgiven, or a mismatch; an expected key that was skipped over is never
  // met again, so the walk ends short of the end of `expected`.
  auto wanted = expected.begin();
  for (const auto& [key, content] : actual) {
    if (wanted != expected.end() && wanted->first == key) {
      if (!(wanted->second == content)) {
        return false;
      }
      ++wanted;
    } else if (!isAppleDoubleKey(key)) {
      return false;
    }
  }
  return wanted == expected.end();
}

bool coveredBy(const ContentManifest& held, const ContentManifest& journaled) {
  for (const auto& [key, content] : held) {
    const auto found = journaled.find(key);
    if (found == journaled.end() || found->second != content) {
      return false;
    }
  }
  return true;
}

}  // namespace larkferry
