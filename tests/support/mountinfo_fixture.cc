// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/mountinfo_fixture.h"

#include <algorithm>
#include <utility>

#include "support/files.h"

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// The kernel writes these four characters of a mount point as octal escapes.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

MountinfoFixture::MountinfoFixture(fs::path file) : file_(std::move(file)) {
  lines_.push_back(Line{"/", "ext4", "/dev/sda1"});
  rewrite();
}

void MountinfoFixture::mount(const fs::path& folder, const std::string& type,
                             const std::string& source) {
  lines_.push_back(Line{fs::canonical(folder).string(), type, source});
  rewrite();
}

void MountinfoFixture::unmount(const fs::path& folder) {
  // Unlike canonical in mount, weakly_canonical accepts a folder that has been deleted meanwhile.
  // Mounts stacked on the same folder all go at once.
  const std::string point = fs::weakly_canonical(folder).string();
  // The root's line stays: a table without "/" holds no mount for most paths.
  lines_.erase(std::remove_if(lines_.begin() + 1, lines_.end(),
                              [&](const Line& line) { return line.mountPoint == point; }),
               lines_.end());
  rewrite();
}

void MountinfoFixture::setRoot(const std::string& type, const std::string& source) {
  lines_[0].type = type;
  lines_[0].source = source;
  rewrite();
}

void MountinfoFixture::rewrite() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    // The root gets id 1, parent 0 and device 0:41; the first folder mounted after it has i = 1
    // and gets id 2, parent 1 and device 0:42.
    const std::size_t id = i + 1;
    const std::size_t parent = i == 0 ? 0 : 1;
    text += std::to_string(id) + " " + std::to_string(parent) + " 0:" + std::to_string(40 + id) +
            " / " + escaped(line.mountPoint) + " rw,relatime shared:" + std::to_string(id) + " - " +
            line.type + " " + escaped(line.source) + " rw\n";
  }
  writeFile(file_, text);
}

}  // namespace larkferry::test
