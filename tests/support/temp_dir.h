// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>

namespace larkferry::test {

// A fresh private folder for one test, removed with everything in it when the
// TempDir goes away.
class TempDir {
 public:
  // A folder in the system's temporary folder ($TMPDIR or /tmp).
  TempDir();
  // A folder inside `parent`, for tests that need a particular file system.
  // Throws std::system_error when it cannot be made.
  explicit TempDir(const std::filesystem::path& parent);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace larkferry::test
