// SPDX-License-Identifier: GPL-3.0-or-later
// Names a share refuses, found before the copy: SMB's rule, the trial on any
// other share, and a pass that leaves such an item in Downloads, says why
// once, and stages nothing for it however often it runs.

#include "engine/share_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "support/declared_share.h"
#include "support/failure_text.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_image.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

NASDestination destinationOf(const fs::path& folder, const std::string& fileSystem) {
  return NASDestination{folder.string(), folder.string(), "server:/share", fileSystem};
}

IdentitySnapshot entriesNamed(const std::vector<std::string>& keys) {
  IdentitySnapshot entries{{"", ItemIdentity{}}};
  for (const std::string& key : keys) {
    entries.emplace(key, ItemIdentity{});
  }
  return entries;
}

std::string refusedText(const std::string& shown, const std::string& what) {
  return shown + " cannot be stored on the NAS: its share refuses " + what +
         " in a name. Rename it to move it.";
}

struct SmbCase {
  std::string name;
  std::vector<std::string> keys;
  std::optional<std::string> refusal;
};

TEST(ShareNamesTest, AnSmbShareRefusesItsForbiddenCharactersAnywhereInTheItem) {
  const TempDir folder;
  const std::vector<SmbCase> cases = {
      {"report.pdf", {}, std::nullopt},
      {"a:b.txt", {}, refusedText("a:b.txt", "\":\"")},
      {"what?.txt", {}, refusedText("what?.txt", "\"?\"")},
      {"album", {"sub", "sub/x|y.jpg"}, refusedText("album/sub/x|y.jpg", "\"|\"")},
      {"album", {"a<b", "a<b/c"}, refusedText("album/a<b", "\"<\"")},
      {"back\\slash", {}, refusedText("back\\slash", "\"\\\"")},
      // Accepted by SMB, whatever other systems make of them; control
      // characters are left to the copy.
      {"résumé (final) #2 & more!.txt", {"x;y", "x;y/[z]"}, std::nullopt},
      {"tab\there", {}, std::nullopt},
  };
  ShareNames names(destinationOf(folder.path(), "smbfs"), true);
  for (const SmbCase& row : cases) {
    EXPECT_EQ(names.refusal(row.name, entriesNamed(row.keys)), row.refusal) << row.name;
  }
  // The rule needed no trial: nothing was written.
  EXPECT_EQ(listDirectory(folder.path()), std::vector<std::string>{});
}

// Any other share is asked by trial, which leaves nothing behind; a local
// folder accepts every character. A trial file a crash left is removed, but
// nothing else that looks like one.
TEST(ShareNamesTest, AnotherShareIsAskedByATrialThatLeavesNothing) {
  const TempDir folder;
  writeFile(folder.path() / ".nas-download-name-check-LEFT-:", "");
  writeFile(folder.path() / ".nas-download-name-check-NOT-MINE", "data");
  ShareNames names(destinationOf(folder.path(), "sshfs"), true);
  EXPECT_EQ(names.refusal("a:b.txt", entriesNamed({})), std::nullopt);
  EXPECT_EQ(names.refusal("album", entriesNamed({"what?", "what?/x*y"})), std::nullopt);
  EXPECT_EQ(listDirectory(folder.path()),
            std::vector<std::string>{".nas-download-name-check-NOT-MINE"});

  // Without trials (a status read), nothing is written and nothing refused.
  ShareNames untried(destinationOf(folder.path(), "sshfs"), false);
  EXPECT_EQ(untried.refusal("a:b.txt", entriesNamed({})), std::nullopt);
  EXPECT_EQ(listDirectory(folder.path()),
            std::vector<std::string>{".nas-download-name-check-NOT-MINE"});
}

// On the declared share (an SMB mount), a pass leaves a refused item local,
// says so once over many passes, stages nothing, and moves the others.
TEST(ShareNamesTest, APassLeavesARefusedItemLocalAndSaysSoOnce) {
  DeclaredShare share;
  writeFile(share.downloads() / "a:b.txt", "colon");
  writeFile(share.downloads() / "fine.txt", "fine");
  makeQuiet(share.downloads() / "a:b.txt");
  makeQuiet(share.downloads() / "fine.txt");
  std::vector<std::string> lines;
  auto engine = share.engine(&lines);
  for (int pass = 0; pass < 5; ++pass) {
    const TransferSummary summary = engine->run(PassKind::now);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(summary.waiting, 1);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{refusedText("a:b.txt", "\":\""),
                                      movedLine("fine.txt", share.nasFolder() / "fine.txt")}));
  EXPECT_EQ(readFile(share.downloads() / "a:b.txt"), "colon");
  EXPECT_EQ(listDirectory(share.nasFolder()), std::vector<std::string>{"fine.txt"});
  EXPECT_EQ(engine->store().journal().receipts.size(), 1u);

  const ItemState state = engine->itemState("a:b.txt", engine->now(), PassKind::now);
  EXPECT_EQ(state.kind, ItemState::Kind::refused);
  EXPECT_EQ(state.reason, refusedText("a:b.txt", "\":\""));
}

}  // namespace
}  // namespace larkferry::test
