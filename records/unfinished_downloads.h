// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one list of name endings that mark a download in progress, and the two
// ways an item is known by them to be unfinished: its own name ends with one
// ("film.mkv.part"), or an entry beside it is named after it with one added
// ("ubuntu.iso" while "ubuntu.iso.aria2" is there). Browsers and download
// managers write their partial data under such a name; torrent clients and
// segmented downloaders keep a control file under one while the item itself
// already has its final name. Endings compare in any letter case; the item's
// own part of a companion's name compares exactly.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkferry {

// The built-in endings, lower case: partial files of browsers and transfer
// tools (.download, .crdownload, .part, .partial, .filepart, .tmp,
// .opdownload, .crswap) and control files or partial names of download
// managers and torrent clients (.aria2, .!qb, .!ut, .!bt, .bc!, .jc!, .ytdl,
// .dctmp).
std::span<const std::string_view> builtInUnfinishedEndings();

// The built-in endings and those the user added (rules file), in any case.
class UnfinishedEndings {
 public:
  UnfinishedEndings() : UnfinishedEndings(std::vector<std::string>{}) {}
  // `added`: endings beginning with "." (the rules file checks them).
  explicit UnfinishedEndings(const std::vector<std::string>& added);

  // `name` itself ends with one of the endings ("a.part" does, "a.part1"
  // does not).
  bool marks(std::string_view name) const;

  // The name of the first entry among `siblings` (the names of the item's
  // folder, sorted ascending) that is the item's `name` followed by one of
  // the endings; nullopt when there is none.
  std::optional<std::string> companion(std::string_view name,
                                       std::span<const std::string> siblings) const;

 private:
  std::vector<std::string> endings_;  // lower case, built-in ones first
};

}  // namespace larkferry
