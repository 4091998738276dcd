// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/share_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/directory.h"
#include "platform/utf8.h"
#include "records/transfer_receipt.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

// The printable characters SMB forbids in a name. (Control characters are
// left to the copy: servers differ on them.)
constexpr std::string_view kSmbForbidden = "\\:*?\"<>|";

bool mayBeRefused(char character) {
  return kSmbForbidden.find(character) != std::string_view::npos;
}

constexpr std::string_view kTrialPrefix = ".nas-download-name-check-";

}  // namespace

void ShareNames::removeLeftTrials() {
  // A trial's file left by a crash between its create and its removal: an
  // empty regular file of that name is nothing but that.
  try {
    for (const std::string& entry : listDirectory(folder_)) {
      struct stat info {};
      const fs::path path = folder_ / entry;
      if (entry.starts_with(kTrialPrefix) && ::lstat(path.c_str(), &info) == 0 &&
          S_ISREG(info.st_mode) && info.st_size == 0) {
        ::unlink(path.c_str());
      }
    }
  } catch (const std::exception&) {
    // The folder could not be listed: the trial itself will tell.
  }
}

ShareNames::ShareNames(const NASDestination& destination, bool trials)
    : folder_(destination.folder()), smb_(destination.fileSystem == "smbfs"), trials_(trials) {}

bool ShareNames::refuses(char character) {
  if (smb_) {
    return true;
  }
  if (!trials_) {
    return false;
  }
  if (const auto known = tried_.find(character); known != tried_.end()) {
    return known->second;
  }
  if (tried_.empty()) {
    removeLeftTrials();
  }
  const fs::path trial =
      folder_ / (std::string(kTrialPrefix) + makeUUID() + "-" + std::string(1, character));
  const int descriptor =
      ::open(trial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int error = descriptor < 0 ? errno : 0;
  if (descriptor >= 0) {
    ::close(descriptor);
    ::unlink(trial.c_str());
  }
  const bool refused = error == EINVAL || error == EILSEQ;
  tried_.emplace(character, refused);
  return refused;
}

std::optional<std::string> ShareNames::refusal(const std::string& name,
                                               const IdentitySnapshot& entries) {
  const auto check = [&](const std::string& shown,
                         std::string_view component) -> std::optional<std::string> {
    for (const char character : component) {
      if (mayBeRefused(character) && refuses(character)) {
        return displayableUTF8(shown) + " cannot be stored on the NAS: its share refuses " + "\"" +
               std::string(1, character) + "\" in a name. Rename it to move it.";
      }
    }
    return std::nullopt;
  };
  if (auto refused = check(name, name)) {
    return refused;
  }
  for (const auto& [key, identity] : entries) {
    if (key.empty()) {
      continue;
    }
    const auto slash = key.rfind('/');
    if (auto refused = check(name + "/" + key, std::string_view(key).substr(
                                                   slash == std::string::npos ? 0 : slash + 1))) {
      return refused;
    }
  }
  return std::nullopt;
}

}  // namespace larkferry
