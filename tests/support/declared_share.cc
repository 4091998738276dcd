#include "support/declared_share.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string escaped(const std::string& path) {
  std::string text;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      text += octal;
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace

DeclaredShare::DeclaredShare() : DeclaredShare(fs::temp_directory_path()) {}

DeclaredShare::DeclaredShare(const fs::path& parent)
    : root_(parent),
      home_(fs::canonical(root_.path()) / "home"),
      mountPoint_(fs::canonical(root_.path()) / "share"),
      mountinfo_(fs::canonical(root_.path()) / "mountinfo") {
  fs::create_directories(downloads());
  fs::create_directories(nasFolder());
  mount();
}

DeclaredShare::DeclaredShare(const fs::path& parent, const fs::path& shareParent)
    : root_(parent),
      shareRoot_(std::make_unique<TempDir>(shareParent)),
      home_(fs::canonical(root_.path()) / "home"),
      mountPoint_(fs::canonical(shareRoot_->path()) / "share"),
      mountinfo_(fs::canonical(root_.path()) / "mountinfo") {
  fs::create_directories(downloads());
  fs::create_directories(nasFolder());
  mount();
}

NASDestination DeclaredShare::destination() const {
  return NASDestination{nasFolder().string(), mountPoint_.string(), "//server/share", "smbfs"};
}

std::unique_ptr<DownloadsTransferEngine> DeclaredShare::engine(
    std::vector<std::string>* lines) const {
  auto made = std::make_unique<DownloadsTransferEngine>(
      home_, stateDirectory(),
      [lines](const std::string& line) {
        if (lines != nullptr) {
          lines->push_back(line);
        }
      },
      mounts());
  if (!made->store().destination()) {
    made->setDestination(nasFolder());
  }
  return made;
}

void DeclaredShare::unmount() {
  writeTable("");
}

void DeclaredShare::mount(const std::string& source) {
  writeTable("50 1 0:50 / " + escaped(mountPoint_.string()) + " rw,relatime shared:9 - cifs " +
             source + " rw,vers=3.1.1\n");
}

void DeclaredShare::writeTable(const std::string& shareLine) {
  std::ofstream table(mountinfo_, std::ios::trunc);
  table << "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" << shareLine;
  if (!table) {
    throw std::runtime_error("Could not write " + mountinfo_.string());
  }
}

}  // namespace larkferry::test
