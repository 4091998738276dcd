// One item to the NAS: the contract, the steps and what a crash leaves are in
// engine/staged_copy.h.

#include "engine/staged_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "engine/activity.h"
#include "engine/downloads_transfer_engine.h"
#include "engine/manifest_compare.h"
#include "engine/manifest_reader.h"
#include "platform/copy_tree.h"
#include "platform/directory.h"

namespace larkferry {

namespace fs = std::filesystem;

std::int64_t DownloadsTransferEngine::transfer(const std::string& name,
                                               const IdentitySnapshot& identities,
                                               const NASDestination& target) {
  const fs::path local = downloads() / name;
  const fs::path nasFolder = target.folder();
  validate(target);
  if (isInUse(local)) {
    throw TransferFailure(name + " is in use; waiting.");
  }
  const ActivityScope activity(*this);
  const ContentManifest contents = manifest(local, identities);

  TransferReceipt receipt{
      makeUUID(), name, target, name, identities, contents, std::string(phase::copying)};
  bool reuse = false;
  if (exists(nasFolder / name)) {
    try {
      reuse = matches(contents, manifest(nasFolder / name));
    } catch (const std::exception&) {
      reuse = false;
    }
  }
  if (!reuse) {
    receipt.targetName = targetName(name, nasFolder);
  }
  save(receipt);

  if (reuse) {
    receipt.phase = phase::committed;
    save(receipt);
    if (hooks_.afterCommit) {
      hooks_.afterCommit();
    }
    return finish(receipt);
  }

  const fs::path staging = nasFolder / receipt.stagingName();
  const fs::path payload = staging / "payload";
  if (::mkdir(staging.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Could not create the staging folder " + staging.string());
  }
  if (hooks_.copyOverride) {
    hooks_.copyOverride(local, payload);
  } else {
    try {
      copyTree(local, payload, [&](std::int64_t done, std::int64_t total) {
        reportProgress(name, done, total, TransferStage::copying);
      });
    } catch (const CopyFailure& error) {
      throw TransferFailure("Copying " + name + " failed. Local contents are retained. " +
                            error.what());
    }
  }
  if (hooks_.afterCopy) {
    hooks_.afterCopy();
  }

  const std::string changed =
      "Copy verification failed or " + name + " changed. Local contents are retained.";
  if (snapshot(local) != identities) {
    throw TransferFailure(changed);
  }
  // Two independent reads, made side by side; judged payload first.
  const auto [payloadContents, localContents] = manifestsSideBySide(*this, payload, local);
  if (!matches(contents, payloadContents.get())) {
    throw TransferFailure(changed);
  }
  if (!matches(contents, localContents.get())) {
    throw TransferFailure(changed);
  }
  flushCopy(payload, contents);
  // The destination first, so that a NAS folder swapped for a link meanwhile
  // is refused with its own sentence rather than failing the flush.
  validate(target);
  // The staging entry itself: without it a power cut could leave "verified"
  // naming a copy that the NAS folder no longer lists.
  flushDirectory(nasFolder);
  receipt.phase = phase::verified;
  save(receipt);

  publish(payload, nasFolder / receipt.targetName, contents, &receipt);
  flushDirectory(nasFolder);
  // After a rename the staging entry is empty; after a copy publication the
  // payload is still inside and `finish` removes it once proven.
  try {
    if (listDirectory(staging).empty()) {
      fs::remove(staging);
    }
  } catch (const std::exception&) {
  }

  receipt.phase = phase::committed;
  save(receipt);
  if (hooks_.afterCommit) {
    hooks_.afterCommit();
  }
  return finish(receipt);
}

std::string targetName(const std::string& name, const fs::path& directory) {
  if (!existsNotFollowingLinks(directory / name)) {
    return name;
  }
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : "";
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + extension;
    if (!existsNotFollowingLinks(directory / candidate)) {
      return candidate;
    }
  }
}

}  // namespace larkferry
