// SPDX-License-Identifier: GPL-3.0-or-later
// The watched folder as the user's desktop records it, and a Downloads
// folder that does not exist.

#include "records/downloads_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/declared_share.h"
#include "support/files.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Each row pairs the text of a user-dirs file with the folder it must yield for this home, and
// nullopt means the text names no usable folder. The test itself creates nothing on disk.
TEST(DownloadsFolderTest, UserDirsEntryCountsOnlyForAFolderInsideTheHome) {
  const fs::path home = "/home/ana";
  struct Case {
    std::string text;
    std::optional<fs::path> folder;
  };
  // The rows pin down the parsing rules. With two entries the later one wins, so $HOME/a followed
  // by $HOME/b gives b. An escaped quote inside the value becomes a plain quote. Containment goes
  // by whole path components: /home/anabel/Downloads begins with the characters of /home/ana yet
  // lies outside it, just as $HOMEWORK is not $HOME followed by more text.
  const std::vector<Case> cases = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", home / "Téléchargements"},
      {"XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n",
       home / "Загрузки"},
      {"XDG_DOWNLOAD_DIR=\"${HOME}/dl\"", home / "dl"},
      {"XDG_DOWNLOAD_DIR=\"/home/ana/files/incoming\"", home / "files/incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Stuff\\\"\"", home / "My \"Stuff\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", home / "b"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/indented\"  ", home / "indented"},
      // The home itself, or anything outside it: home/Downloads instead.
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/./\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/home/ana\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/../bob/Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/tmp/downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/home/anabel/Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"", std::nullopt},
      // Not an entry at all.
      {"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/other\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, folder] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(downloadDirFromUserDirs(text, home), folder);
  }
}

// A French desktop: the engine watches ~/Téléchargements, moves from it, and
// the face of the engine says so.
TEST(DownloadsFolderTest, ALocalisedDownloadFolderIsWatchedAndMovedFrom) {
  const DeclaredShare share;
  writeFile(share.home() / ".config" / "user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  const fs::path watched = share.home() / "Téléchargements";
  writeFile(watched / "rapport.pdf", "rapport");
  writeFile(share.downloads() / "stays.txt", "not the watched folder");
  makeQuiet(watched / "rapport.pdf");
  makeQuiet(share.downloads() / "stays.txt");

  const auto engine = share.engine();
  EXPECT_EQ(engine->downloads(), watched);
  EXPECT_EQ(engine->status().localItems, 1);
  EXPECT_EQ(engine->run(PassKind::now), (TransferSummary{1, 0, 0, 7}));
  EXPECT_EQ(readFile(share.nasFolder() / "rapport.pdf"), "rapport");
  EXPECT_FALSE(fs::exists(watched / "rapport.pdf"));
  EXPECT_EQ(readFile(share.downloads() / "stays.txt"), "not the watched folder");

  const auto front =
      openEngine(EngineOptions{share.home(), share.stateDirectory(), share.mounts()});
  EXPECT_EQ(front->downloads(), watched);
}

// Without the folder, the sentence says the folder is missing, not that it
// is on a network mount.
TEST(DownloadsFolderTest, AMissingDownloadsFolderHasItsOwnSentence) {
  const DeclaredShare share;
  // This overload of remove deletes only an empty directory and throws otherwise, so the share
  // must start with nothing in its Downloads folder.
  fs::remove(share.downloads());
  const auto engine = share.engine();
  const std::string missing = "There is no Downloads folder at " + share.downloads().string() +
                              ". Create it, and finished downloads saved there will be moved.";
  // Both calls go to the same engine, so run must still give this sentence after status has
  // already failed.
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { engine->status(); }, [&] { engine->run(PassKind::now); }}) {
    try {
      operation();
      // Reached only when the operation returns normally. The failure is not fatal, so the loop
      // still tries the next operation.
      ADD_FAILURE() << "no failure";
    } catch (const TransferFailure& failure) {
      EXPECT_EQ(failure.message(), missing);
    }
  }
}

}  // namespace
}  // namespace larkferry::test
