// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/sample_item.h"

#include "support/declared_share.h"
#include "support/tree_image.h"

namespace larkferry::test {

namespace fs = std::filesystem;

SampleItem makeSampleItem(const fs::path& downloads, ItemShape shape) {
  if (shape == ItemShape::kFile) {
    writeFile(downloads / "report.pdf", "%PDF-1.7 quarterly");
    makeQuiet(downloads / "report.pdf");
    return SampleItem{"report.pdf", 18};
  }
  const fs::path album = downloads / "album";
  writeFile(album / "a.jpg", "JPG");
  writeFile(album / "sub" / "b.raw", "RAW!!");
  fs::create_directories(album / "sub" / "empty");
  fs::create_directory_symlink("sub", album / "latest");
  makeQuiet(album);
  return SampleItem{"album", 8};
}

std::string shapeName(ItemShape shape) {
  return shape == ItemShape::kFile ? "File" : "Folder";
}

}  // namespace larkferry::test
