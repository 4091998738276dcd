// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/unfinished_downloads.h"

#include <algorithm>
#include <array>

namespace larkferry {

namespace {

constexpr std::array<std::string_view, 16> kBuiltInEndings = {
    // Partial files: browsers, file-transfer tools, the file-system access of
    // a browser (".crswap" while a page writes a file).
    ".download", ".crdownload", ".part", ".partial", ".filepart", ".tmp", ".opdownload", ".crswap",
    // Download managers and torrent clients: a control file beside the item
    // (".aria2", ".ytdl") or the item's partial name (".!qB", ".!ut", ...).
    ".aria2", ".!qb", ".!ut", ".!bt", ".bc!", ".jc!", ".ytdl", ".dctmp"};

// ASCII letters only: the endings are ASCII, and a byte of a longer UTF-8
// sequence is left as it is, so it never compares equal to one of them.
std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower;
}

}  // namespace

std::span<const std::string_view> builtInUnfinishedEndings() {
  return kBuiltInEndings;
}

UnfinishedEndings::UnfinishedEndings(const std::vector<std::string>& added) {
  endings_.assign(kBuiltInEndings.begin(), kBuiltInEndings.end());
  for (const std::string& ending : added) {
    std::string lower = lowerASCII(ending);
    if (std::find(endings_.begin(), endings_.end(), lower) == endings_.end()) {
      endings_.push_back(std::move(lower));
    }
  }
}

bool UnfinishedEndings::marks(std::string_view name) const {
  const std::string lower = lowerASCII(name);
  const auto ends = [&](std::string_view ending) { return lower.ends_with(ending); };
  return std::any_of(endings_.begin(), endings_.end(), ends);
}

std::optional<std::string> UnfinishedEndings::companion(
    std::string_view name, std::span<const std::string> siblings) const {
  // The names that begin with `name` follow it in sorted order, one run.
  auto sibling = std::upper_bound(
      siblings.begin(), siblings.end(), name,
      [](std::string_view key, const std::string& entry) { return key < std::string_view(entry); });
  for (; sibling != siblings.end() && sibling->starts_with(name); ++sibling) {
    const std::string ending = lowerASCII(std::string_view(*sibling).substr(name.size()));
    if (std::find(endings_.begin(), endings_.end(), ending) != endings_.end()) {
      return *sibling;
    }
  }
  return std::nullopt;
}

}  // namespace larkferry
