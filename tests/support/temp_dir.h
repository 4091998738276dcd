#pragma once

#include <filesystem>

namespace larkferry::test {

// A fresh, empty folder under $TMPDIR (else /tmp), made by mkdtemp and removed
// with everything in it when the object goes. Throws std::system_error when
// the folder cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace larkferry::test
