// SPDX-License-Identifier: GPL-3.0-or-later
// larkferryctl where a newcomer trips: state files that cannot be read (set
// aside and rebuilt when they are advice, reported with what to do when it is
// the journal), folder names that are wrong, an empty PATH, and `doctor`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "records/json_codec.h"
#include "records/transfer_receipt.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/program.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CliStateFilesTest : public ::testing::Test {
 protected:
  ProgramResult run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{"--home",        share_.home().string(),
                                   "--state-dir",   share_.stateDirectory().string(),
                                   "--mount-table", share_.mountinfo().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return runProgram(LARKFERRY_CTL, words,
                      ProgramOptions{{{"XDG_CONFIG_HOME", (share_.home() / ".config").string()}}});
  }

  fs::path state(const std::string& name) const { return share_.stateDirectory() / name; }

  void choose() const {
    const ProgramResult chosen = run({"set-destination", share_.nasFolder().string()});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
  }

  void putQuietFile(const std::string& name) const {
    writeFile(share_.downloads() / name, name);
    makeQuiet(share_.downloads() / name);
  }

  DeclaredShare share_;
};

TEST_F(CliStateFilesTest, AnUnreadableArrivalsOrRetriesFileIsSetAsideWithOneLineAndRebuilt) {
  struct Case {
    const char* file;
    const char* line;  // the log line's beginning, after the file's path
  };
  for (const Case& c : {Case{"downloads-arrivals.json", "The arrivals file "},
                        Case{"downloads-retries.json", "The retries file "}}) {
    SCOPED_TRACE(c.file);
    choose();
    putQuietFile("report.pdf");
    writeFile(state(c.file), "garbage{");

    // status reads the arrivals only; its report stays on standard output.
    if (std::string(c.file) == "downloads-arrivals.json") {
      const ProgramResult status = run({"status", "--json"});
      EXPECT_EQ(status.status, 0) << status.err;
      EXPECT_TRUE(nlohmann::json::accept(status.out)) << status.out;
      EXPECT_EQ(status.err, std::string(c.line) + state(c.file).string() +
                                " could not be read; it was set aside as " + c.file +
                                ".unreadable and is rebuilt. Items in Downloads wait anew.\n");
      writeFile(state(c.file), "garbage{");
    }
    const ProgramResult moved = run({"run", "--now"});
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_TRUE(contains(moved.out, std::string(c.line) + state(c.file).string() +
                                        " could not be read; it was set aside as "))
        << moved.out;
    EXPECT_EQ(readFile(fs::path(state(c.file)) += ".unreadable"), "garbage{");
    EXPECT_TRUE(fs::exists(share_.nasFolder() / "report.pdf"));
    // The arrivals are written at every pass, the retries once an item fails.
    if (fs::exists(state(c.file)) || std::string(c.file) == "downloads-arrivals.json") {
      EXPECT_TRUE(nlohmann::json::accept(readFile(state(c.file)))) << "the file is rebuilt";
    }
    fs::remove(share_.nasFolder() / "report.pdf");
  }
}

TEST_F(CliStateFilesTest, AnUnreadableNasFolderSettingIsAskedForAgainAndReplacedBySetDestination) {
  choose();
  putQuietFile("report.pdf");
  writeFile(state("downloads-transfer-settings.json"), "{\"path\": ");
  const std::string asked =
      "The NAS folder setting " + state("downloads-transfer-settings.json").string() +
      " could not be read. Choose your NAS downloads folder again with larkferryctl "
      "set-destination PATH. Local downloads remain on this computer until then.";

  const ProgramResult status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with(asked + "\n")) << status.out;

  const ProgramResult refused = run({"run", "--now"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, asked + "\n");
  EXPECT_TRUE(fs::exists(share_.downloads() / "report.pdf"));

  choose();
  EXPECT_EQ(decode<NASDestination>(readFile(state("downloads-transfer-settings.json"))),
            share_.destination());
  EXPECT_EQ(run({"run", "--now"}).status, 0);
  EXPECT_TRUE(fs::exists(share_.nasFolder() / "report.pdf"));
}

TEST_F(CliStateFilesTest, WithoutAFolderTheCommandLineIsToldItsOwnCommand) {
  const ProgramResult refused = run({"run", "--now"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Choose your NAS downloads folder with larkferryctl set-destination PATH. Local "
            "downloads remain on this computer until then.\n");
}

TEST_F(CliStateFilesTest, SetDestinationTellsAWrongNameFromAnEmptyPath) {
  const ProgramResult empty = run({"set-destination", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err,
            "larkferryctl: set-destination takes the path of a folder; the PATH given is "
            "empty.\nTry 'larkferryctl --help'.\n");

  const fs::path typo = share_.mountPoint() / "Transfrs";
  const ProgramResult wrong = run({"set-destination", typo.string()});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "There is no folder " + typo.string() +
                           " on an SMB share. Check its name, or create the folder first.\n");
  EXPECT_FALSE(fs::exists(state("downloads-transfer-settings.json")));
}

TEST_F(CliStateFilesTest, HelpAnswersToDashH) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-h"}, {"status", "-h"}, {"doctor", "-h"}}) {
    const ProgramResult help = run(words);
    EXPECT_EQ(help.status, 0) << words.back();
    EXPECT_TRUE(help.out.starts_with("Usage: larkferryctl")) << help.out;
  }
}

TEST_F(CliStateFilesTest, DoctorReportsEveryFileAndChangesNothingUnlessAsked) {
  choose();
  putQuietFile("report.pdf");
  ASSERT_EQ(run({"run", "--now"}).status, 0);

  const ProgramResult healthy = run({"doctor"});
  EXPECT_EQ(healthy.status, 0) << healthy.out;
  EXPECT_EQ(healthy.out,
            "State folder: " + share_.stateDirectory().string() +
                "\n  journal (downloads-transfers.json): ok: 1 transfer, 0 "
                "unfinished\n  journal's log (downloads-transfers.log): ok: 0 steps "
                "after the journal file\n  NAS folder (downloads-transfer-settings.json): ok: " +
                share_.nasFolder().string() +
                "\n  arrivals (downloads-arrivals.json): ok: first seen times of 0 "
                "items\n  retries (downloads-retries.json): none yet\nEvery state "
                "file is readable.\n");

  writeFile(state("downloads-transfers.json"), "{\"version\": 1, \"receipts\": [");
  const std::vector<std::string> before = treeListing(share_.home());
  const ProgramResult report = run({"doctor"});
  EXPECT_EQ(report.status, 1);
  EXPECT_TRUE(contains(report.out, "journal (downloads-transfers.json): unreadable: "))
      << report.out;
  EXPECT_FALSE(contains(report.out, "json.exception")) << report.out;
  EXPECT_TRUE(contains(report.out, "larkferryctl doctor --set-aside moves the journal aside"))
      << report.out;
  EXPECT_EQ(treeListing(share_.home()), before) << "doctor changed something";

  // Every other command points at doctor.
  const ProgramResult status = run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(contains(status.err, "larkferryctl doctor tells what each state file holds"))
      << status.err;

  // An item held in the middle of a move keeps the journal where it is.
  fs::create_directory(share_.downloads() / ".nas-download-pending-0000");
  const ProgramResult held = run({"doctor", "--set-aside"});
  EXPECT_EQ(held.status, 1);
  EXPECT_TRUE(contains(held.out, ".nas-download-pending-0000")) << held.out;
  EXPECT_TRUE(fs::exists(state("downloads-transfers.json")));

  fs::remove(share_.downloads() / ".nas-download-pending-0000");
  const ProgramResult setAside = run({"doctor", "--set-aside"});
  EXPECT_EQ(setAside.status, 0) << setAside.out;
  EXPECT_FALSE(fs::exists(state("downloads-transfers.json")));
  EXPECT_TRUE(fs::exists(state("downloads-transfers.json.unreadable")));
  EXPECT_EQ(run({"status"}).status, 0);
}

// The log as the engine writes it: a header naming the journal file's
// bytes, then records of a length, a digest and a journal of one receipt.
std::string logRecord(const std::string& text) {
  return std::to_string(text.size()) + " " + sha256Hex(text) + "\n" + text + "\n";
}

TEST_F(CliStateFilesTest, DoctorReportsTheJournalsLogAsTheEngineReadsIt) {
  choose();
  putQuietFile("report.pdf");
  ASSERT_EQ(run({"run", "--now"}).status, 0);
  const std::string journal = readFile(state("downloads-transfers.json"));
  TransferReceipt receipt = decode<TransferJournal>(journal).receipts.at(0);
  receipt.id = "5f0b1c2e-0000-4000-8000-000000000001";
  receipt.phase = Phase::verified;
  const std::string header = "larkferry transfer log 1 " + sha256Hex(journal) + "\n";
  const std::string step = logRecord(encode(TransferJournal{1, {receipt}}));
  const auto logLine = [&](const std::string& log) {
    writeFile(state("downloads-transfers.log"), log);
    const ProgramResult report = run({"doctor"});
    const std::size_t start = report.out.find("  journal's log");
    return report.out.substr(start, report.out.find('\n', start) - start);
  };
  struct Case {
    const char* name;
    std::string log;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Steps", header + step,
       "  journal's log (downloads-transfers.log): ok: 1 step after the journal file, of 1 "
       "transfer, 1 unfinished"},
      {"CutShort", header + step + step.substr(0, 30),
       "  journal's log (downloads-transfers.log): ok: 1 step after the journal file, of 1 "
       "transfer, 1 unfinished; the last 30 bytes are an append a crash or power cut stopped, "
       "ignored"},
      {"AfterAnotherJournal", "larkferry transfer log 1 " + sha256Hex("before") + "\n" + step,
       "  journal's log (downloads-transfers.log): ok: folded into the journal file"},
      {"AWholeRecordOfTwoReceipts",
       header + logRecord(encode(TransferJournal{1, {receipt, receipt}})),
       "  journal's log (downloads-transfers.log): unreadable: A record of the journal's log holds "
       "2 "
       "receipts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLine(c.log), c.line);
  }

  // Unreadable, it stops every command as the journal does, and is set aside
  // like the journal, only while no item is held.
  EXPECT_EQ(run({"status"}).status, 1);
  const ProgramResult report = run({"doctor"});
  EXPECT_EQ(report.status, 1);
  EXPECT_TRUE(contains(report.out, "larkferryctl doctor --set-aside moves the journal's log aside"))
      << report.out;
  fs::create_directory(share_.downloads() / ".nas-download-pending-0000");
  EXPECT_EQ(run({"doctor", "--set-aside"}).status, 1);
  EXPECT_TRUE(fs::exists(state("downloads-transfers.log")));
  fs::remove(share_.downloads() / ".nas-download-pending-0000");
  EXPECT_EQ(run({"doctor", "--set-aside"}).status, 0);
  EXPECT_TRUE(fs::exists(state("downloads-transfers.log.unreadable")));
  EXPECT_EQ(run({"status"}).status, 0);
}

}  // namespace
}  // namespace larkferry::test
