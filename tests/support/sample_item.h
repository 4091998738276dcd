// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace larkferry::test {

// The two shapes of item a transfer moves.
enum class ItemShape {
  kFile,  // one file
  kTree,  // a folder, with files one and two folders deep, an empty folder, a link
};

struct SampleItem {
  std::string name;        // its name in Downloads
  std::int64_t fileBytes;  // the data of its files: what removing it frees
};

// Creates one item in `downloads` and ages it past the quiet period:
//   file    report.pdf, 18 bytes
//   folder  album/a.jpg (3 bytes), album/sub/b.raw (5 bytes), the empty
//           folder album/sub/empty and the link album/latest → "sub"
// Throws std::runtime_error or std::filesystem::filesystem_error.
SampleItem makeSampleItem(const std::filesystem::path& downloads, ItemShape shape);

// "File" or "Folder", for test names.
std::string shapeName(ItemShape shape);

}  // namespace larkferry::test
