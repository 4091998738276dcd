// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/journal_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "engine/staged_copy.h"
#include "platform/copy_tree.h"
#include "platform/exclusive_rename.h"
#include "records/json_codec.h"
#include "support/files.h"

namespace larkferry::test {

TransferJournal journalOnDisk(const std::filesystem::path& directory) {
  return StateStore(directory, directory.parent_path() / "Downloads", MountTable()).journal();
}

namespace fs = std::filesystem;

void ageArrivals(const fs::path& directory, double seconds) {
  const fs::path file = directory / "downloads-arrivals.json";
  ArrivalMap arrivals = decode<ArrivalMap>(readFile(file));
  for (auto& [name, observation] : arrivals) {
    observation.since.sinceReference -= seconds;
  }
  writeFile(file, encode(arrivals));
}

namespace {

void makeFolder(const fs::path& path) {
  // Fails if the folder exists, so leftovers of an earlier transfer are noticed instead of reused.
  if (::mkdir(path.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
  }
}

void renameExclusively(const fs::path& from, const fs::path& to) {
  if (renameExclusive(from, to) != RenameOutcome::renamed) {
    throw std::runtime_error("Could not rename " + from.string() + " exclusively");
  }
}

}  // namespace

JournalFixture::JournalFixture(const DeclaredShare& share)
    : JournalFixture(share, share.destination()) {}

JournalFixture::JournalFixture(const DeclaredShare& share, NASDestination destination)
    : share_(share), destination_(std::move(destination)), engine_(share.engine()) {}

TransferReceipt JournalFixture::receiptFor(const std::string& name) const {
  const fs::path item = share_.downloads() / name;
  TransferReceipt receipt;
  receipt.id = makeUUID();
  receipt.name = name;
  receipt.destination = destination_;
  receipt.targetName = targetName(name, destination_.folder());
  receipt.identities = engine_->scanner().snapshot(item, UnfinishedNames::refused);
  receipt.contents = engine_->reader().manifest(item, receipt.identities);
  receipt.phase = Phase::copying;
  return receipt;
}

TransferReceipt JournalFixture::crashAt(CrashPoint point, const std::string& name) const {
  TransferReceipt receipt = receiptFor(name);
  const auto saveAs = [&](Phase phase) {
    receipt.phase = phase;
    record(receipt);
  };
  switch (point) {
    case CrashPoint::beforeFirstReceipt:
      return receipt;
    case CrashPoint::whileCopying:
      saveAs(Phase::copying);
      stage(receipt);
      cutShort(staged(receipt));
      return receipt;
    case CrashPoint::afterVerified:
      stage(receipt);
      saveAs(Phase::verified);
      return receipt;
    case CrashPoint::afterRenamePublication:
      stage(receipt);
      saveAs(Phase::verified);
      publishByRename(receipt);
      return receipt;
    case CrashPoint::afterCopyPublication:
      stage(receipt);
      saveAs(Phase::verified);
      publishByCopy(receipt);
      return receipt;
    case CrashPoint::duringCopyPublication:
      stage(receipt);
      saveAs(Phase::verified);
      publishByCopy(receipt);
      cutShort(published(receipt));
      return receipt;
    case CrashPoint::copyPublicationBegun:
      stage(receipt);
      markPublication(receipt, false);
      saveAs(Phase::verified);
      return receipt;
    case CrashPoint::copyPublicationCreated:
      stage(receipt);
      markPublication(receipt, false);
      saveAs(Phase::verified);
      if (receipt.contents.at("").kind == EntryKind::directory) {
        makeFolder(published(receipt));
      } else {
        const int made =
            ::open(published(receipt).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made < 0) {
          throw std::system_error(errno, std::generic_category(),
                                  "create " + published(receipt).string());
        }
        ::close(made);
      }
      return receipt;
    case CrashPoint::copyPublicationPartial:
      stage(receipt);
      saveAs(Phase::verified);
      publishByCopy(receipt);
      markPublication(receipt, true);
      record(receipt);
      cutShort(published(receipt));
      return receipt;
    case CrashPoint::afterCommitted:
    case CrashPoint::afterHoldingBeforeMove:
    case CrashPoint::afterHoldingMove:
    case CrashPoint::afterRemoval:
      break;
  }
  stage(receipt);
  publishByRename(receipt);
  fs::remove(staging(receipt));
  saveAs(Phase::committed);
  if (point == CrashPoint::afterCommitted) {
    return receipt;
  }
  makeFolder(holding(receipt));
  saveAs(Phase::holding);
  if (point == CrashPoint::afterHoldingBeforeMove) {
    return receipt;
  }
  hold(receipt);
  if (point == CrashPoint::afterRemoval) {
    fs::remove_all(held(receipt));
  }
  return receipt;
}

void JournalFixture::record(const TransferReceipt& receipt) const {
  engine_->store().withLock([&](const LockHeld& lock) { engine_->store().save(receipt, lock); });
}

void JournalFixture::stage(const TransferReceipt& receipt) const {
  // The payload lies inside this folder, so it must be made first. A second stage of the same
  // receipt throws here.
  makeFolder(staging(receipt));
  copyTree(local(receipt), staged(receipt));
}

void JournalFixture::publishByRename(const TransferReceipt& receipt) const {
  renameExclusively(staged(receipt), published(receipt));
}

void JournalFixture::publishByCopy(const TransferReceipt& receipt) const {
  copyTree(staged(receipt), published(receipt));
}

void JournalFixture::markPublication(TransferReceipt& receipt, bool created) const {
  receipt.publication = PublicationStart{receipt.targetName};
  if (created) {
    struct stat info {};
    if (::lstat(published(receipt).c_str(), &info) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "lstat " + published(receipt).string());
    }
    receipt.publication->created = CreatedEntry{
        static_cast<std::int64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        S_ISDIR(info.st_mode) ? EntryKind::directory : EntryKind::file};
  }
}

void JournalFixture::hold(const TransferReceipt& receipt) const {
  renameExclusively(local(receipt), held(receipt));
}

fs::path JournalFixture::local(const TransferReceipt& receipt) const {
  return share_.downloads() / receipt.name;
}

fs::path JournalFixture::published(const TransferReceipt& receipt) const {
  return receipt.destination.folder() / receipt.targetName;
}

fs::path JournalFixture::staging(const TransferReceipt& receipt) const {
  return receipt.destination.folder() / receipt.stagingName();
}

fs::path JournalFixture::staged(const TransferReceipt& receipt) const {
  return staging(receipt) / "payload";
}

fs::path JournalFixture::holding(const TransferReceipt& receipt) const {
  return share_.downloads() / receipt.holdingName();
}

fs::path JournalFixture::held(const TransferReceipt& receipt) const {
  return holding(receipt) / "payload";
}

// Halves one regular file: the path itself, or in a folder the one whose path sorts last, so the
// choice does not depend on iteration order. Links are passed over.
void cutShort(const fs::path& path) {
  fs::path last;
  if (fs::is_regular_file(fs::symlink_status(path))) {
    last = path;
  } else {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      if (fs::is_regular_file(fs::symlink_status(entry.path())) &&
          (last.empty() || entry.path() > last)) {
        last = entry.path();
      }
    }
  }
  if (last.empty()) {
    throw std::runtime_error("No file to cut short in " + path.string());
  }
  // Integer division: 5 bytes become 2 and 1 becomes 0, while an empty file stays as it is.
  fs::resize_file(last, fs::file_size(last) / 2);
}

}  // namespace larkferry::test
