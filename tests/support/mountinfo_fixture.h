// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/mount_table.h"

namespace larkferry::test {

// A mount table in mountinfo format, kept in a file that MountTable(file())
// reads: the root is a local ext4 disk, and any folder of the test's own can
// be declared a mount of some type (a cifs share, say), so that the mount
// lookup treats an ordinary folder as a share. The file is rewritten at each
// change, as the kernel's table changes when a share comes or goes.
class MountinfoFixture {
 public:
  // Writes the table with the root alone. Throws when the file cannot be
  // written.
  explicit MountinfoFixture(std::filesystem::path file);

  // Declares `folder` (which must exist; listed under its resolved path, as
  // the kernel lists mount points) a mount of `type` from `source`, on top of
  // whatever is mounted there already.
  void mount(const std::filesystem::path& folder, const std::string& type,
             const std::string& source);
  // Removes the declarations for `folder` (resolved as in `mount`).
  void unmount(const std::filesystem::path& folder);
  // Replaces the root's line: "/" mounted as `type` from `source`.
  void setRoot(const std::string& type, const std::string& source);

  const std::filesystem::path& file() const { return file_; }
  MountTable table() const { return MountTable(file_); }

 private:
  struct Line {
    std::string mountPoint;  // resolved, unescaped
    std::string type;
    std::string source;
  };

  void rewrite() const;

  std::filesystem::path file_;
  std::vector<Line> lines_;  // lines_[0] is the root
};

}  // namespace larkferry::test
