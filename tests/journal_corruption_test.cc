// SPDX-License-Identifier: GPL-3.0-or-later
// Every truncation and every single-bit flip of a valid journal, as a disk
// or an editor might leave it: each is read as a journal or refused, and a
// refused journal stops every locked operation before it touches a file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/content_tree.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/transfer_world.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

const std::string kUnreadable = "The transfer journal could not be read.";
const std::string kInvalidEntry = "The transfer journal contains an invalid entry.";

bool journalRefusal(const std::string& message) {
  return message.starts_with(kUnreadable) || message.starts_with(kInvalidEntry);
}

// Every entry below `folder` with what a write to it would change: inode,
// mode, size and modification time.
std::map<std::string, std::string> statsOf(const fs::path& folder) {
  std::map<std::string, std::string> stats;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    stats[entry.path().string()] =
        std::to_string(info.st_ino) + " " + std::to_string(info.st_mode) + " " +
        std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
        std::to_string(info.st_mtim.tv_nsec);
  }
  return stats;
}

// A journal with one transfer stopped after "committed": the published copy
// is on the share and the local item still in Downloads, so a journal read
// wrongly could make a pass remove it.
class CorruptedJournal : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(share_.nasFolder() / "earlier.txt", "moved before\n");
    writeFile(share_.downloads() / "report.pdf", kReport);
    makeQuiet(share_.downloads() / "report.pdf");
    share_
        .engine(nullptr,
                {.afterCommit = [] { throw std::runtime_error("stopped after the commit"); }})
        ->run(PassKind::now);
    journal_ = readFile(journalPath());
    ASSERT_NE(journal_.find("\"committed\""), std::string::npos);

    // A journal read as valid may lead a pass anywhere. It may remove the
    // local item only when the share holds the same bytes; the removal itself
    // is left out, so every variant starts from the same files.
    engine_ = share_.engine(
        nullptr, {.inUseOverride = [](const fs::path&) { return false; },
                  .removeOverride =
                      [this](const fs::path& held) {
                        ++removals_;
                        bool onShare = false;
                        for (const auto& entry : fs::directory_iterator(share_.nasFolder())) {
                          onShare = onShare || contentTree(entry.path()) == contentTree(held);
                        }
                        EXPECT_TRUE(onShare)
                            << "a pass would remove " << held << ", which the share lacks";
                        throw std::runtime_error("removal left out");
                      }});
  }

  fs::path journalPath() const { return share_.stateDirectory() / "downloads-transfers.json"; }

  std::map<std::string, std::string> picture() const {
    auto stats = statsOf(share_.downloads());
    stats.merge(statsOf(share_.nasFolder()));
    stats.merge(statsOf(share_.stateDirectory()));
    // The lock is the locked operations' own; the journal is checked by its bytes.
    stats.erase((share_.stateDirectory() / "lock").string());
    stats.erase(journalPath().string());
    return stats;
  }

  // Writes `bytes` as the journal and puts it to a fresh engine and to the
  // locked operations of a running one. Returns whether it was refused.
  bool tryVariant(const std::string& bytes, const std::string& label) {
    writeFile(journalPath(), bytes);
    const auto before = picture();
    bool refused = false;
    try {
      DownloadsTransferEngine fresh(share_.home(), share_.stateDirectory(), {}, share_.mounts());
    } catch (const TransferFailure& failure) {
      refused = true;
      EXPECT_TRUE(journalRefusal(failure.message())) << label << ": " << failure.message();
    }
    if (!refused) {
      try {
        engine_->run(PassKind::now);
      } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": a journal read as valid made the pass throw " << error.what();
      }
      EXPECT_TRUE(readFile(share_.downloads() / "report.pdf") == kReport ||
                  readFile(share_.nasFolder() / "report.pdf") == kReport)
          << label << ": report.pdf is lost";
      EXPECT_EQ(readFile(share_.nasFolder() / "earlier.txt"), "moved before\n") << label;
      return false;
    }
    for (const std::string operation : {"run", "setDestination"}) {
      try {
        if (operation == "run") {
          engine_->run(PassKind::now);
        } else {
          engine_->setDestination(share_.nasFolder());
        }
        ADD_FAILURE() << label << ": " << operation << " went on with a refused journal";
      } catch (const TransferFailure& failure) {
        EXPECT_TRUE(journalRefusal(failure.message())) << label << ": " << failure.message();
      } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": " << operation << " threw " << error.what();
      }
      EXPECT_EQ(picture(), before) << label << ": " << operation << " touched a file";
      EXPECT_EQ(readFile(journalPath()), bytes)
          << label << ": " << operation << " rewrote the refused journal";
    }
    return true;
  }

  const std::string kReport = patternBytes(4000, 7);
  DeclaredShare share_{flushFreeFolder()};
  std::unique_ptr<DownloadsTransferEngine> engine_;
  std::string journal_;
  int removals_ = 0;
};

TEST_F(CorruptedJournal, EveryTruncationIsRefusedBeforeAnythingIsTouched) {
  int refused = 0;
  for (std::size_t length = 0; length < journal_.size() && !HasFailure(); ++length) {
    refused += tryVariant(journal_.substr(0, length), "first " + std::to_string(length) + " bytes");
  }
  // Only the final newline can go without harm.
  EXPECT_EQ(refused, static_cast<int>(journal_.size()) - 1);
  std::cout << "[ reliability ] truncations: " << journal_.size() << ", refused " << refused
            << std::endl;
}

TEST_F(CorruptedJournal, EveryBitFlipIsReadOrRefusedAndNeverCostsTheItem) {
  int refused = 0;
  int variants = 0;
  for (std::size_t at = 0; at < journal_.size() && !HasFailure(); ++at) {
    for (int bit = 0; bit < 8 && !HasFailure(); ++bit) {
      std::string bytes = journal_;
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
      ++variants;
      refused += tryVariant(bytes, "bit " + std::to_string(bit) + " of byte " + std::to_string(at) +
                                       " ('" + journal_.substr(at, 1) + "')");
    }
  }
  EXPECT_GT(refused, variants / 2);
  std::cout << "[ reliability ] bit flips: " << variants << ", refused " << refused
            << ", read as valid " << variants - refused << ", of which " << removals_
            << " reached the removal of the local item" << std::endl;
}

}  // namespace
}  // namespace larkferry::test
