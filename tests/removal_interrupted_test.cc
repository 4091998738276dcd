// SPDX-License-Identifier: GPL-3.0-or-later
// A removal of the held item that stops before it is done: whatever it left
// must not come back to Downloads as if it were a download of its own, and
// the next pass must finish the move without leaving the holding folder.

#include <gtest/gtest.h>

#include "support/content_tree.h"
#include "support/declared_share.h"
#include "support/files.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Interruption {
  const char* name;
  void (*removePart)(const fs::path& held);  // what the removal did before it failed
  bool putBack;                              // the item is back in Downloads afterwards
  const char* phase;                         // the receipt's phase afterwards
  std::int64_t freedNext;                    // bytes the next pass removes
};

const Interruption kInterruptions[] = {
    {"NothingRemoved", [](const fs::path&) {}, true, "committed", 8000},
    {"OneFileRemoved", [](const fs::path& held) { fs::remove(held / "a.jpg"); }, false, "holding",
     5000},
    {"EverythingRemoved", [](const fs::path& held) { fs::remove_all(held); }, false, "holding", 0},
};

TEST(RemovalInterrupted, WhatIsLeftStaysHeldAndTheNextPassFinishesTheMove) {
  for (const Interruption& interruption : kInterruptions) {
    SCOPED_TRACE(interruption.name);
    DeclaredShare share;
    fs::create_directories(share.downloads() / "photos" / "raw");
    writeFile(share.downloads() / "photos" / "a.jpg", patternBytes(3000, 1));
    writeFile(share.downloads() / "photos" / "raw" / "b.raw", patternBytes(5000, 2));
    makeQuiet(share.downloads() / "photos");
    const ContentTree item = contentTree(share.downloads() / "photos");

    auto engine = share.engine(nullptr, {.removeOverride = [&](const fs::path& held) {
                                 interruption.removePart(held);
                                 throw std::runtime_error("The removal stopped.");
                               }});
    EXPECT_EQ(engine->run(PassKind::now).failed, 1);
    engine->reload();
    EXPECT_EQ(toText(engine->store().journal().receipts.at(0).phase), interruption.phase);
    EXPECT_EQ(fs::exists(share.downloads() / "photos"), interruption.putBack);
    EXPECT_EQ(contentTree(share.nasFolder() / "photos"), item);

    // A fresh engine, as after a restart.
    auto next = share.engine();
    EXPECT_EQ(next->run(PassKind::now), (TransferSummary{1, 0, 0, interruption.freedNext}));
    EXPECT_EQ(entriesOf(share.downloads()), std::vector<std::string>{})
        << "the item or its holding folder is left";
    EXPECT_EQ(entriesOf(share.nasFolder()), std::vector<std::string>{"photos"});
    EXPECT_EQ(contentTree(share.nasFolder() / "photos"), item);
    next->reload();
    ASSERT_EQ(next->store().journal().receipts.size(), 1u);
    EXPECT_EQ(next->store().journal().receipts.at(0).phase, Phase::complete);
  }
}

}  // namespace
}  // namespace larkferry::test
