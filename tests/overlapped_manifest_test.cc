// SPDX-License-Identifier: GPL-3.0-or-later
// Manifests whose files are read and hashed on helper threads, several at a
// time: the digests, the order in which failures are judged, progress, and
// two manifests side by side.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "engine/manifest_reader.h"
#include "platform/file_descriptor.h"
#include "platform/sha256.h"
#include "support/failure_text.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::appendToFile;
using test::messageOf;
using test::patternBytes;
using test::writeFile;

constexpr std::size_t kMiB = 1 << 20;

class OverlappedManifestTest : public ::testing::Test {
 protected:
  OverlappedManifestTest() : engine_(temp_.path(), temp_.path() / "state") {
    fs::create_directories(downloads());
  }

  fs::path downloads() const { return temp_.path() / "Downloads"; }

  // An engine on the same folders whose progress goes to `progress`.
  std::unique_ptr<DownloadsTransferEngine> reporting(
      std::function<void(const TransferProgress&)> progress) const {
    return std::make_unique<DownloadsTransferEngine>(
        EngineOptions{.home = temp_.path(), .stateDirectory = temp_.path() / "state"},
        EngineCallbacks{.progress = std::move(progress)});
  }
  // Downloads itself chosen as the NAS folder, so that its files are read
  // as the NAS side is.
  void readDownloadsAsTheNAS() {
    engine_.store().withLock([&](const LockHeld& lock) {
      engine_.store().saveDestination(
          NASDestination{downloads().string(), "/", "//server/share", "smbfs"}, lock);
    });
  }

  test::TempDir temp_;
  DownloadsTransferEngine engine_;
};

// Sizes around every boundary of the reading: empty, a page, a small file's
// own buffer, one read of a large local file (1 MiB) and of a large NAS file
// (4 MiB), and several.
const std::vector<std::size_t> kSizes = {0,
                                         1,
                                         4095,
                                         4096,
                                         4097,
                                         kMiB - 1,
                                         kMiB,
                                         2 * kMiB - 1,
                                         2 * kMiB,
                                         2 * kMiB + 1,
                                         4 * kMiB - 1,
                                         4 * kMiB,
                                         4 * kMiB + 1,
                                         5 * kMiB + 3,
                                         9 * kMiB};

TEST_F(OverlappedManifestTest, DigestsEveryFileWhateverItsSizeLocallyAndOnTheNAS) {
  const fs::path item = downloads() / "item";
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    contents.push_back(patternBytes(kSizes[i], static_cast<unsigned>(i + 1)));
    writeFile(item / ("f" + std::to_string(i)), contents.back());
  }
  enum class Where { inMemory, onDisk, onNAS };
  for (const Where where : {Where::inMemory, Where::onDisk, Where::onNAS}) {
    SCOPED_TRACE(where == Where::inMemory ? "a local file in memory, hashed by the caller"
                 : where == Where::onDisk ? "a local file read from storage, by a helper"
                                          : "read from storage, as the NAS side is");
    if (where == Where::onDisk) {
      for (std::size_t i = 0; i < kSizes.size(); ++i) {
        test::dropCachedPages(item / ("f" + std::to_string(i)));
      }
    }
    if (where == Where::onNAS) {
      readDownloadsAsTheNAS();
    }
    const ContentManifest manifest = engine_.reader().manifest(item);
    ASSERT_EQ(manifest.size(), kSizes.size() + 1);
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
      const ItemContent& entry = manifest.at("f" + std::to_string(i));
      EXPECT_EQ(entry.size, static_cast<std::int64_t>(kSizes[i])) << i;
      EXPECT_EQ(entry.digest, sha256Hex(contents[i])) << i;
    }
  }
}

// Another file in the place of `file`: made beside it and renamed over it, so
// that it cannot take over the old one's inode number.
void replace(const fs::path& file) {
  writeFile(file.string() + ".new", "another file");
  fs::rename(file.string() + ".new", file);
}

// With many files in flight, each failure is still judged in key order: the
// first entry that fails is the one reported, whatever the reads ahead of it
// found first.
TEST_F(OverlappedManifestTest, ReportsTheFirstFailureInKeyOrder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& item)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an early file grows, a later one is replaced",
       [](const fs::path& item) {
         appendToFile(item / "f03", "more");
         replace(item / "f07");
       },
       "f03 changed during verification; leaving it local."},
      {"an early file is replaced, a later one grows",
       [](const fs::path& item) {
         replace(item / "f03");
         appendToFile(item / "f07", "more");
       },
       "f03 changed while being checked; leaving it local."},
      {"an early large file grows, later small ones vanish",
       [](const fs::path& item) {
         appendToFile(item / "f01", "more");
         fs::remove(item / "f10");
         fs::remove(item / "f11");
       },
       "f01 changed during verification; leaving it local."},
      {"only the last file changes",
       [](const fs::path& item) { appendToFile(item / "f11", "more"); },
       "f11 changed during verification; leaving it local."},
  };
  // A NAS file is opened, checked and closed by a helper, several at once; a
  // small local one in a batch with the files after it. Either way the first
  // in key order tells.
  for (const bool onNAS : {false, true}) {
    if (onNAS) {
      readDownloadsAsTheNAS();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (onNAS ? ", on the NAS" : ", local"));
      const fs::path item = downloads() / "item";
      fs::remove_all(item);
      for (int i = 0; i < 12; ++i) {
        const std::size_t size = i == 1 ? 5 * kMiB : 1000 + static_cast<std::size_t>(i);
        writeFile(item / (i < 10 ? "f0" + std::to_string(i) : "f" + std::to_string(i)),
                  patternBytes(size, static_cast<unsigned>(i + 1)));
      }
      const IdentitySnapshot seen = engine_.scanner().snapshot(item);
      c.change(item);
      EXPECT_EQ(messageOf([&] { engine_.reader().manifest(item, seen); }), c.message);
    }
  }
}

TEST_F(OverlappedManifestTest, ReportsProgressInOrderAcrossSmallAndLargeFiles) {
  const fs::path item = downloads() / "item";
  writeFile(item / "a", patternBytes(10));
  writeFile(item / "b", patternBytes(3 * kMiB + 5));
  writeFile(item / "c", patternBytes(kMiB));
  writeFile(item / "d", patternBytes(7));
  const std::int64_t total = 10 + 3 * kMiB + 5 + kMiB + 7;
  std::vector<std::int64_t> reports;
  reporting([&](const TransferProgress& report) {
    const auto name = report.item;
    const auto done = report.done;
    const auto all = report.total;
    EXPECT_EQ(name, "item");
    EXPECT_EQ(all, total);
    reports.push_back(done);
  })
      ->reader()
      .manifest(item);
  const std::vector<std::int64_t> expected = {0,
                                              10,
                                              10 + kMiB,
                                              10 + 2 * kMiB,
                                              10 + 3 * kMiB,
                                              15 + 3 * kMiB,
                                              15 + 4 * kMiB,
                                              15 + 4 * kMiB + 7};
  EXPECT_EQ(reports, expected);
}

// What a progress callback throws ends the manifest as it did one file at a
// time, and nothing is left reading.
TEST_F(OverlappedManifestTest, AnExceptionFromProgressEndsTheManifest) {
  const fs::path item = downloads() / "item";
  for (int i = 0; i < 6; ++i) {
    writeFile(item / ("f" + std::to_string(i)), patternBytes(3 * kMiB, static_cast<unsigned>(i)));
  }
  int calls = 0;
  const auto engine = reporting([&](const TransferProgress& report) {
    const auto done = report.done;
    if (done > 0 && ++calls == 2) {
      throw std::runtime_error("stopped by the user");
    }
  });
  EXPECT_EQ(messageOf([&] { engine->reader().manifest(item); }),
            "(not a TransferFailure) stopped by the user");
}

TEST_F(OverlappedManifestTest, SideBySideGivesEachManifestAsAloneAndProgressForTheFirst) {
  const fs::path first = downloads() / "first";
  const fs::path second = downloads() / "second";
  writeFile(first / "big", patternBytes(4 * kMiB + 1, 1));
  writeFile(first / "small", patternBytes(100, 2));
  writeFile(second, patternBytes(6 * kMiB, 3));
  std::vector<std::string> names;
  const auto [one, two] = reporting([&](const TransferProgress& report) {
                            const auto name = report.item;
                            names.push_back(name);
                          })
                              ->reader()
                              .sideBySide(first, second);
  EXPECT_EQ(one.get(), engine_.reader().manifest(first));
  EXPECT_EQ(two.get(), engine_.reader().manifest(second));
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), "first"), std::ssize(names));
}

// Each manifest of two side by side ends with a walk of its own tree, made
// once its reads are done, while the other may still be read: an entry added
// to either tree during the reads fails that one. The first is changed at its
// first report of progress and the second, ten times larger, is then still
// being read, so the first's walk overlaps the second's reads.
TEST_F(OverlappedManifestTest, SideBySideEachEndsWithAWalkOfItsOwnTree) {
  for (const char* changed : {"first", "second"}) {
    SCOPED_TRACE(std::string("an entry added to ") + changed);
    const fs::path first = downloads() / "first";
    const fs::path second = downloads() / "second";
    fs::remove_all(first);
    fs::remove_all(second);
    writeFile(first / "big", patternBytes(3 * kMiB, 1));
    writeFile(first / "small", patternBytes(100, 2));
    writeFile(second / "larger", patternBytes(30 * kMiB, 3));
    bool added = false;
    const auto [one, two] = reporting([&](const TransferProgress& report) {
                              const auto done = report.done;
                              if (done > 0 && !added) {
                                added = true;
                                writeFile(downloads() / changed / "new", "x");
                              }
                            })
                                ->reader()
                                .sideBySide(first, second);
    EXPECT_TRUE(added);
    if (std::string(changed) == "first") {
      EXPECT_EQ(messageOf([&] { one.get(); }),
                "first changed during verification; no local cleanup was performed.");
    } else {
      EXPECT_EQ(messageOf([&] { one.get(); }), "(no failure)");
      EXPECT_EQ(messageOf([&] { two.get(); }),
                "second changed during verification; no local cleanup was performed.");
    }
  }
}

// The names of the files opened in the folders watched by `watches` (an
// inotify instance) so far, in the order opened, each as "folder/name".
std::vector<std::string> filesOpened(int watches, const std::map<int, std::string>& folders) {
  std::vector<std::string> opened;
  alignas(inotify_event) char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(watches, buffer, sizeof buffer);
    if (got <= 0) {
      return opened;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && (event->mask & IN_ISDIR) == 0) {
        opened.push_back(folders.at(event->wd) + "/" + event->name);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Side by side, the manifests take turns: the caller reads the second one's
// files while the first one's are being read, not only once all of them are.
TEST_F(OverlappedManifestTest, SideBySideReadsBothInTurn) {
  const fs::path first = downloads() / "first";
  const fs::path second = downloads() / "second";
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    writeFile(first / ("file-" + std::to_string(i)), patternBytes(100, i));
    writeFile(second / ("file-" + std::to_string(i)), patternBytes(100, kFiles + i));
  }
  const FileDescriptor watches(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watches.valid());
  std::map<int, std::string> folders;
  for (const fs::path& folder : {first, second}) {
    const int watch = ::inotify_add_watch(watches.get(), folder.c_str(), IN_OPEN);
    ASSERT_GE(watch, 0);
    folders[watch] = folder.filename().string();
  }

  const auto [one, two] = engine_.reader().sideBySide(first, second);
  EXPECT_EQ(one.get().size(), kFiles + 1);
  EXPECT_EQ(two.get().size(), kFiles + 1);

  const std::vector<std::string> opened = filesOpened(watches.get(), folders);
  ASSERT_EQ(opened.size(), 2 * kFiles) << "each file is opened once";
  const auto isOf = [](const char* folder) {
    return [folder](const std::string& name) { return name.starts_with(folder); };
  };
  const auto firstOfSecond = std::find_if(opened.begin(), opened.end(), isOf("second/"));
  const auto lastOfFirst = std::find_if(opened.rbegin(), opened.rend(), isOf("first/")).base() - 1;
  EXPECT_LT(firstOfSecond, lastOfFirst) << "the second manifest waited for the first";
}

// Judged as one after the other: the first manifest's failure before the
// second's, and the second's only when the first succeeded.
TEST_F(OverlappedManifestTest, SideBySideKeepsTheOrderOfFailures) {
  const fs::path good = downloads() / "good";
  writeFile(good / "a", patternBytes(3 * kMiB));
  const fs::path missing = downloads() / "missing";
  const fs::path alsoMissing = downloads() / "also missing";
  const std::string missingMessage = messageOf([&] { engine_.reader().manifest(missing); });
  const std::string alsoMissingMessage = messageOf([&] { engine_.reader().manifest(alsoMissing); });
  ASSERT_NE(missingMessage, alsoMissingMessage);

  struct Case {
    fs::path first;
    fs::path second;
    std::string firstMessage;
    std::string secondMessage;  // looked at only when the first succeeded
  };
  const std::vector<Case> cases = {
      {good, good, "(no failure)", "(no failure)"},
      {missing, good, missingMessage, ""},
      {good, missing, "(no failure)", missingMessage},
      {missing, alsoMissing, missingMessage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.filename().string() + " beside " + c.second.filename().string());
    const auto [one, two] = engine_.reader().sideBySide(c.first, c.second);
    EXPECT_EQ(messageOf([&] { one.get(); }), c.firstMessage);
    if (c.firstMessage == "(no failure)") {
      EXPECT_EQ(messageOf([&] { two.get(); }), c.secondMessage);
    }
  }
}

}  // namespace
}  // namespace larkferry
