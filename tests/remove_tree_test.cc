// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/as_user.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::treeListing;
using test::writeFile;

// Beside every tree: a folder its links point into, which must survive.
void plantOutside(const fs::path& base) {
  writeFile(base / "outside/kept.txt", "kept");
  fs::create_directories(base / "outside/sub");
}

TEST(RemoveTree, RemovesWhatIsThereAndNothingALinkLeadsTo) {
  struct Row {
    std::string what;
    std::function<void(const fs::path& root, const fs::path& base)> plant;
  };
  const std::vector<Row> table = {
      {"nothing there", [](const fs::path&, const fs::path&) {}},
      {"a file", [](const fs::path& root, const fs::path&) { writeFile(root, "x"); }},
      {"a link to a folder",
       [](const fs::path& root, const fs::path& base) {
         fs::create_directory_symlink(base / "outside", root);
       }},
      {"an empty folder",
       [](const fs::path& root, const fs::path&) { fs::create_directory(root); }},
      {"a folder of one file",
       [](const fs::path& root, const fs::path&) { writeFile(root / "only", "1"); }},
      {"a tree with many files in a folder, empty folders and links out of it",
       [](const fs::path& root, const fs::path& base) {
         for (int i = 0; i < 300; ++i) {
           writeFile(root / "many" / ("f" + std::to_string(i)), std::to_string(i));
         }
         writeFile(root / "a/b/c/deep.txt", "deep");
         writeFile(root / "a/b/beside.txt", "beside");
         fs::create_directories(root / "a/empty/emptier");
         fs::create_directory_symlink(base / "outside", root / "a/b/to-outside");
         fs::create_symlink(base / "outside/kept.txt", root / "many/to-kept");
         // The target does not exist, so a check that follows links would take this entry for
         // absent, and leaving it would keep `root` from being removed.
         fs::create_symlink("nowhere", root / "dangling");
       }},
  };
  for (const std::size_t helpers : {1, 8}) {
    for (const auto& [what, plant] : table) {
      SCOPED_TRACE(what + ", " + std::to_string(helpers) + " helpers");
      const test::TempDir temp;
      plantOutside(temp.path());
      writeFile(temp.path() / "sibling.txt", "sibling");
      const fs::path root = temp.path() / "item";
      plant(root, temp.path());

      removeTree(root, helpers);

      // symlink_status looks at the entry itself, so a link left at `root` counts even if its
      // target has gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
      EXPECT_EQ(treeListing(temp.path()),
                (std::vector<std::string>{"d outside", "d outside/sub", "f outside/kept.txt",
                                          "f sibling.txt"}));
    }
  }
}

TEST(RemoveTree, AFolderNamedWithATrailingSlashGoesToo) {
  const test::TempDir temp;
  writeFile(temp.path() / "item/a/b.txt", "b");
  // Joined as text to keep the final slash; for such a path filename() is empty and parent_path()
  // is the item itself, not the folder around it.
  removeTree(temp.path().string() + "/item/", 8);
  EXPECT_FALSE(fs::exists(temp.path() / "item"));
}

// What a user without the right to remove part of the tree is left with: the
// first failure named, and everything the failure kept from being removed
// still there. Run as an unprivileged user in a child process (root may
// remove anything).
TEST(RemoveTree, AFailureIsNamedAndWhatItKeepsStays) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to hand the tree to another user";
  }
  const test::TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const fs::path root = temp.path() / "item";
  for (const char* name : {"mine/a", "mine/b", "mine/c", "theirs/x", "theirs/y", "theirs/z"}) {
    writeFile(root / name, name);
  }
  // The empty name is `item` itself. Removing a file needs write permission on its folder, so
  // `mine` is handed over along with its files.
  for (const char* path : {"", "mine", "mine/a", "mine/b", "mine/c"}) {
    ASSERT_EQ(::lchown((root / path).c_str(), test::kNobody, test::kNobody), 0);
  }
  // root's "theirs" and its files stay root's, and so cannot be removed.
  const std::string text = test::runAsUser([&] {
    // Runs in the child, so the failure comes back as text: the path on the first line, the
    // message on the second.
    try {
      removeTree(root, 8);
    } catch (const fs::filesystem_error& error) {
      return error.path1().string() + "\n" + error.code().message();
    }
    return std::string("no failure");
  });
  // With 8 helpers any of x, y and z may fail first, so only their folder is fixed; the slash
  // demands an entry inside it.
  EXPECT_TRUE(text.starts_with((root / "theirs").string() + "/")) << text;
  EXPECT_NE(text.find(std::generic_category().message(EACCES)), std::string::npos) << text;
  for (const char* name : {"theirs/x", "theirs/y", "theirs/z"}) {
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }
}

}  // namespace
}  // namespace larkferry
