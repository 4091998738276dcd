#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace larkferry::test {

// The two shapes of item a transfer moves.
enum class ItemKind { file, folder };

struct SampleItem {
  std::string name;        // its name in Downloads
  std::int64_t fileBytes;  // the data of its files: what removing it frees
};

// Creates one item in `downloads` and ages it past the quiet period:
//   file    report.pdf, 18 bytes
//   folder  album/a.jpg (3 bytes), album/sub/b.raw (5 bytes), the empty
//           folder album/sub/empty and the link album/latest → "sub"
// Throws std::runtime_error or std::filesystem::filesystem_error.
SampleItem makeSampleItem(const std::filesystem::path& downloads, ItemKind kind);

// "File" or "Folder", for test names.
std::string kindName(ItemKind kind);

}  // namespace larkferry::test
