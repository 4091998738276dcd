// SPDX-License-Identifier: GPL-3.0-or-later
// Where a rule sends an item: see engine/destinations.h.

#include "engine/destinations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "platform/file_descriptor.h"
#include "platform/utf8.h"

namespace larkferry {

namespace fs = std::filesystem;

NASDestination DownloadsTransferEngine::ruleTarget(const std::string& name,
                                                   const RuleChoice& choice,
                                                   const NASDestination& nasFolder,
                                                   const LockHeld&) const {
  if (choice.destination == RuleChoice::Destination::otherFolder) {
    const NASDestination other = choice.folder.mountPoint.empty()
                                     ? NASDestination::inspect(choice.folder.path, mounts_)
                                     : choice.folder;
    validation_.validate(other);
    return other;
  }
  if (choice.destination != RuleChoice::Destination::subfolder) {
    return nasFolder;
  }
  validation_.validate(nasFolder);
  fs::path path = nasFolder.folder();
  // Each folder on the way, open: the next is looked up in it, never by a
  // path that a link swapped in meanwhile could redirect.
  std::vector<FileDescriptor> opened;
  opened.emplace_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.back().valid()) {
    throw callFailure("Open directory", path);
  }
  // The rules file allows only plain folder names here: no "..", no ".",
  // nothing empty, nothing hidden.
  for (const fs::path& part : fs::path(choice.subfolder)) {
    path /= part;
    int folder = ::openat(opened.back().get(), part.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0 && errno == ENOENT) {
      if (::mkdirat(opened.back().get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        throw callFailure("Create NAS directory without overwriting", path);
      }
      // Made (by this pass or another at the same moment): its name must
      // survive a power cut before an item is published below it.
      store_.flushDirectory(path.parent_path());
      folder = ::openat(opened.back().get(), part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (folder < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        throw TransferFailure(displayableUTF8(path.string()) + " on the NAS is not a folder; " +
                              displayableUTF8(name) + " stays local.");
      }
      throw callFailure("Open directory", path);
    }
    opened.emplace_back(folder);
  }
  NASDestination target = nasFolder;
  target.path = standardizedPath(path);
  validation_.validate(target);
  return target;
}

}  // namespace larkferry
