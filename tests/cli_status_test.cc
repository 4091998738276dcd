// SPDX-License-Identifier: GPL-3.0-or-later
// larkferryctl as a user runs it: a separate process on a home folder, its
// answer on standard output, its complaint on standard error, its exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/state_store.h"
#include "records/json_codec.h"
#include "support/declared_share.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/program.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

// With no newline, `find` gives `npos` and `substr` returns the whole text, so one unterminated
// line or an empty output is handled without a special case.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

class CliStatusTest : public ::testing::Test {
 protected:
  // larkferryctl with `arguments`, HOME the test's home and XDG_DATA_HOME a
  // folder beside it, so that a state folder made anywhere would show.
  test::ProgramResult ctl(const std::vector<std::string>& arguments) const {
    return test::runProgram(LARKFERRY_CTL, arguments,
                            {.environment = {{"HOME", world_.home().string()},
                                             {"XDG_DATA_HOME", (world_.root() / "data").string()},
                                             {"LC_ALL", "C"}},
                             .cleanEnvironment = true});
  }

  std::string home() const { return world_.home().string(); }
  std::string mountTable() const { return world_.mountinfo().string(); }

  test::DeclaredShare world_{test::NasLayout::isMountPoint};
};

TEST_F(CliStatusTest, StatusOnAFreshHomeAsksForANASFolderAndCreatesNothing) {
  test::writeFile(world_.downloads() / "movie.mkv", "x");
  test::writeFile(world_.downloads() / ".hidden", "x");
  fs::create_directory(world_.downloads() / "Album");
  const auto before = test::treeListing(world_.root());

  const auto result = ctl({"--home", home(), "status"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(firstLine(result.out), "Choose a NAS folder");
  EXPECT_NE(result.out.find("Destination: none chosen\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Local items: 2\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Pending transfers: 0\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(test::treeListing(world_.root()), before);
}

TEST_F(CliStatusTest, StatusJsonParses) {
  const auto result = ctl({"--home", home(), "status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto status = nlohmann::json::parse(result.out);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["message"], "Choose a NAS folder");
  EXPECT_EQ(status["localItems"], 0);
  EXPECT_EQ(status["pending"], 0);
  EXPECT_TRUE(status["destination"].is_null());
}

TEST_F(CliStatusTest, StatusReportsAConnectedShareFromTheSettings) {
  fs::create_directories(world_.stateDirectory());
  test::writeFile(world_.stateDirectory() / "downloads-transfer-settings.json",
                  encode(world_.destination()));
  const auto result = ctl({"--home", home(), "--state-dir", world_.stateDirectory().string(),
                           "--mount-table", mountTable(), "status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto status = nlohmann::json::parse(result.out);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["message"], "NAS connected");
  EXPECT_EQ(fromJson<NASDestination>(status["destination"]), world_.destination());

  // The same share no longer mounted: a status, not a failure.
  world_.mountTable().unmount(world_.nasFolder());
  const auto unmounted = ctl({"--home", home(), "--state-dir", world_.stateDirectory().string(),
                              "--mount-table", mountTable(), "status"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(firstLine(unmounted.out),
            "Choose a folder on a mounted network share, rather than a local disk.");
}

TEST_F(CliStatusTest, UsageErrorsExitWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--home", home(), "frobnicate"},
      {"--home", home()},
      {"--home"},
      {"--colour", "status"},
      {"--home", home(), "status", "--verbose"},
      {"--home", home(), "status", "extra"},
      {"--home", home(), "set-destination"},
  };
  const auto before = test::treeListing(world_.root());
  for (const auto& arguments : cases) {
    const auto result = ctl(arguments);
    EXPECT_EQ(result.status, 2) << arguments.back();
    EXPECT_EQ(result.out, "") << arguments.back();
    EXPECT_NE(result.err.find("larkferryctl --help"), std::string::npos) << result.err;
  }
  EXPECT_EQ(test::treeListing(world_.root()), before);
}

TEST_F(CliStatusTest, AnEngineFailureIsItsSentenceOnStandardErrorWithStatus1) {
  // Without --state-dir the state of the user whose home it is lives under
  // $XDG_DATA_HOME.
  const fs::path state = world_.root() / "data/Larkferry";
  fs::create_directories(state);
  const fs::path journal = state / "downloads-transfers.json";
  test::writeFile(journal, "");
  const auto result = ctl({"--home", home(), "status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "The transfer journal could not be read. Local files have not been removed. Keep " +
                journal.string() +
                " intact. larkferryctl doctor tells what each state file holds and what to do.\n");
}

TEST_F(CliStatusTest, AHomeWithoutDownloadsFailsAndCreatesNothing) {
  fs::remove(world_.downloads());
  const auto before = test::treeListing(world_.root());
  const auto result = ctl({"--home", home(), "status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "There is no Downloads folder at " + world_.downloads().string() +
                            ". Create it, and finished downloads saved there will be moved.\n");
  EXPECT_EQ(test::treeListing(world_.root()), before);
}

TEST_F(CliStatusTest, SetDestinationWhileAnotherProcessHoldsTheLockFails) {
  StateStore store(world_.stateDirectory(), world_.downloads(), world_.mounts());
  store.withLock([](const LockHeld&) {});  // the state folder and the lock file made
  const test::LockHolder holder(store.lockPath());
  const auto result =
      ctl({"--home", home(), "--state-dir", world_.stateDirectory().string(), "--mount-table",
           mountTable(), "set-destination", world_.nasFolder().string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Another folder operation is running. Downloads will be retried later.\n");
  EXPECT_FALSE(fs::exists(store.configurationPath()));
}

}  // namespace
}  // namespace larkferry
