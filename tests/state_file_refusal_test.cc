// SPDX-License-Identifier: GPL-3.0-or-later
// State files that cannot be read are refused with a sentence naming the
// file, never with the JSON library's own error, and the files that are
// advice rather than proof (the arrivals) are set aside and rebuilt: the
// inputs here are ones the state-file fuzzer (tests/fuzz) found or that sit
// at the edges it probes.

#include <gtest/gtest.h>

#include "engine/downloads_transfer_engine.h"
#include "support/declared_share.h"
#include "support/files.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

// Each row of the table becomes one damaged state file, written into a share setup whose Downloads
// folder holds a.txt. A second engine is then built on the same folders and run once. The checks
// cover the wording of the error, the content of a.txt and the NAS folder, which must still be
// empty.
struct BadFile {
  const char* name;
  const char* file;  // in the state folder
  // Null means the test builds the content itself, as for JournalNestedDeeply.
  const char* bytes;
};

// 1e400 and 1e999 are well-formed JSON numbers but exceed the range of a double, about 1.8e308.
// The byte 0xff cannot occur in UTF-8.
const BadFile kBadFiles[] = {
    {"ArrivalTooFarInTheFuture", "downloads-arrivals.json",
     R"({"a.txt": {"fingerprint": "00", "since": 1e400}})"},
    {"ArrivalTimeNotANumber", "downloads-arrivals.json",
     R"({"a.txt": {"fingerprint": "00", "since": "soon"}})"},
    {"SettingsNumberOverflow", "downloads-transfer-settings.json", R"({"path": 1e999})"},
    {"SettingsNotJson", "downloads-transfer-settings.json", "{\"path\": \"/nas\""},
    {"SettingsInvalidUtf8", "downloads-transfer-settings.json",
     "{\"path\": \"/n\xff\", \"mountPoint\": \"/\", \"mountSource\": \"x\", \"fileSystem\": "
     "\"smbfs\"}"},
    {"JournalSizeOverflow", "downloads-transfers.json", R"({"version": 1e400, "receipts": []})"},
    {"JournalNestedDeeply", "downloads-transfers.json", nullptr},
};

void PrintTo(const BadFile& bad, std::ostream* out) {
  *out << bad.name;
}

class StateFileRefusal : public testing::TestWithParam<BadFile> {};

TEST_P(StateFileRefusal, NamesTheFileAndLeavesEverythingAlone) {
  const BadFile& bad = GetParam();
  DeclaredShare share;
  writeFile(share.downloads() / "a.txt", "a");
  makeQuiet(share.downloads() / "a.txt");
  share.engine();  // chooses the NAS folder
  const fs::path file = share.stateDirectory() / bad.file;
  writeFile(file, bad.bytes != nullptr ? std::string(bad.bytes)
                                       : std::string(100'000, '[') + std::string(100'000, ']'));

  std::string message;
  std::vector<std::string> lines;
  try {
    DownloadsTransferEngine engine(
        share.home(), share.stateDirectory(),
        [&](const std::string& line) { lines.push_back(line); }, share.mounts());
    engine.run(PassKind::now);
  } catch (const TransferFailure& failure) {
    message = failure.message();
  } catch (const DecodeError& error) {
    message = error.what();
  } catch (const std::exception& error) {
    FAIL() << "refused with another error: " << error.what();
  }
  if (std::string(bad.file) == "downloads-arrivals.json") {
    // Only first-seen times are lost: the pass goes on, and moves the item.
    EXPECT_EQ(message, "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "The arrivals file " + file.string() +
                                 " could not be read; it was set aside as "
                                 "downloads-arrivals.json.unreadable and is rebuilt. Items in "
                                 "Downloads wait anew.");
    EXPECT_EQ(readFile(fs::path(file) += ".unreadable"), bad.bytes);
    EXPECT_EQ(readFile(share.nasFolder() / "a.txt"), "a");
    return;
  }
  if (std::string(bad.file) == "downloads-transfers.json") {
    EXPECT_TRUE(message.starts_with("The transfer journal could not be read.")) << message;
  } else {
    EXPECT_TRUE(message.starts_with("The NAS folder setting " + file.string() +
                                    " could not be read. Choose your NAS downloads folder again"))
        << message;
  }
  EXPECT_EQ(readFile(share.downloads() / "a.txt"), "a");
  EXPECT_TRUE(fs::is_empty(share.nasFolder()));
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores.
std::string badFileName(const testing::TestParamInfo<BadFile>& bad) {
  return bad.param.name;
}

INSTANTIATE_TEST_SUITE_P(Files, StateFileRefusal, testing::ValuesIn(kBadFiles), badFileName);

}  // namespace
}  // namespace larkferry::test
