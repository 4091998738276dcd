// SPDX-License-Identifier: GPL-3.0-or-later
// A move killed during the copy of a large file to a real share (sshfs, and
// SMB through GVFS), then a fresh pass. An unchanged item continues its copy
// from what the server proves it holds: the pass writes only the rest. A
// changed item, or one gone from Downloads, leaves nothing of the interrupted
// copy on the share. However it goes, the share never holds more than one
// staging entry for the item, and none once the pass is over.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/program.h"
#include "support/shares.h"
#include "support/staging_entries.h"
#include "support/temp_dir.h"
#include "support/traced_run.h"
#include "support/transfer_world.h"

namespace larkferry::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kRunLimit{120'000};
constexpr std::size_t kItemBytes = 40 << 20;
// Slow enough that the copy is caught midway, fast enough for a short test.
constexpr const char* kRateLimit = "16";  // MB/s

enum class Sequel { kUnchanged, kChanged, kGone };

struct Case {
  Share share;
  Sequel sequel;
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
  const char* sequel = info.param.sequel == Sequel::kUnchanged ? "Unchanged"
                       : info.param.sequel == Sequel::kChanged ? "Changed"
                                                               : "Gone";
  return std::string(info.param.share == Share::kSmb ? "Smb" : "Sshfs") + sequel;
}

void PrintTo(const Case& value, std::ostream* out) {
  *out << shareName(value.share) << " " << static_cast<int>(value.sequel);
}

// The size of the one staged payload under `folder` (of the server), or -1.
std::int64_t stagedBytes(const fs::path& folder) {
  const std::vector<std::string> staging = stagingEntries(folder);
  std::error_code error;
  if (staging.size() != 1) {
    return -1;
  }
  const auto size = fs::file_size(folder / staging.front() / "payload", error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

// The staged payload's size once it has stopped growing: what a share's
// daemon still had queued when the program died has reached the server.
std::int64_t settledStagedBytes(const fs::path& folder) {
  std::int64_t last = stagedBytes(folder);
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(milliseconds(100));
    const std::int64_t now = stagedBytes(folder);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// The bytes the traced calls wrote into files of a staging entry: the
// descriptor written to is the first argument of write and pwrite64, the
// third of copy_file_range (strace -yy names its file).
std::int64_t bytesWrittenToStaging(const std::vector<TracedCall>& calls) {
  std::int64_t bytes = 0;
  for (const TracedCall& call : calls) {
    std::string target = call.arguments;
    if (call.name == "copy_file_range") {
      for (int comma = 0; comma < 2 && target.find(", ") != std::string::npos; ++comma) {
        target = target.substr(target.find(", ") + 2);
      }
    } else if (call.name != "write" && call.name != "pwrite64" && call.name != "writev" &&
               call.name != "pwritev") {
      continue;
    }
    target = target.substr(0, target.find(", "));
    if (target.find("/.nas-download-copy-") != std::string::npos && !call.failed()) {
      bytes += std::stoll(call.result);
    }
  }
  return bytes;
}

// The folders a traced pass made and removed on the share, in order:
// "+name" for a staging entry made, "-name" for one removed.
std::vector<std::string> stagingChanges(const std::vector<TracedCall>& calls) {
  std::vector<std::string> changes;
  for (const TracedCall& call : calls) {
    if (call.failed()) {
      continue;
    }
    // mkdir names a path, unlinkat a name in a folder given by descriptor.
    const std::string path = call.firstString();
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.starts_with(".nas-download-copy-")) {
      continue;
    }
    if (call.name == "mkdir" || call.name == "mkdirat") {
      changes.push_back("+" + name);
    } else if (call.name == "rmdir" || (call.name == "unlinkat" &&
                                        call.arguments.find("AT_REMOVEDIR") != std::string::npos)) {
      changes.push_back("-" + name);
    }
  }
  return changes;
}

class ResumeOnShare : public testing::TestWithParam<Case> {
 protected:
  std::vector<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {LARKFERRY_CTL, "--home", home_.string(), "--state-dir",
                                     (home_ / "state").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  fs::path home_;
};

TEST_P(ResumeOnShare, AKilledCopyIsContinuedOrLeavesNothing) {
  if (const std::string why = tracingUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  LARKFERRY_REQUIRE_SHARE(shareRoot, GetParam().share);
  const std::optional<fs::path> server = shareServerFolder(GetParam().share);
  ASSERT_TRUE(server);
  const TempDir local(flushFreeFolder());
  home_ = local.path() / "home";
  const fs::path item = home_ / "Downloads" / "film.mkv";
  const TempDir nas(shareRoot);
  const fs::path serverNas = *server / nas.path().lexically_relative(shareRoot);
  writeFile(nas.path() / "keep.txt", "kept on the share\n");
  const RunOutcome chosen =
      runCommand(command({"set-destination", nas.path().string()}), kRunLimit);
  ASSERT_EQ(chosen.status, 0) << chosen.out << chosen.err;
  writeFile(item, patternBytes(kItemBytes, 7));
  makeQuiet(item);

  // Killed once the server holds two fifths of the copy.
  {
    const std::vector<std::string> argv = command({"run", "--now", "--rate-limit", kRateLimit});
    RunningProgram running(argv.front(), {argv.begin() + 1, argv.end()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stagedBytes(serverNas) < static_cast<std::int64_t>(kItemBytes * 2 / 5) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    running.signal(SIGKILL);
    ASSERT_EQ(running.wait(kRunLimit), 128 + SIGKILL) << running.standardOutput();
  }
  ASSERT_EQ(stagingEntries(serverNas).size(), 1u);
  const std::string interrupted = stagingEntries(serverNas).front();
  const std::int64_t kept = settledStagedBytes(serverNas);
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, static_cast<std::int64_t>(kItemBytes));

  std::string expected = readFile(item);
  switch (GetParam().sequel) {
    case Sequel::kUnchanged:
      break;
    case Sequel::kChanged:
      expected += patternBytes(1 << 20, 8);
      writeFile(item, expected);
      makeQuiet(item);
      break;
    case Sequel::kGone:
      fs::remove(item);
      break;
  }

  TraceRequest request;
  request.command = command({"run", "--now"});
  request.syscalls = "write,pwrite64,writev,pwritev,copy_file_range,mkdir,mkdirat,rmdir,unlinkat";
  request.options = {"-yy"};
  request.log = local.path() / "resumed.log";
  request.ownProcessNamespace = false;
  request.environment = TransferWorld::environment(true);
  request.limit = kRunLimit;
  const RunOutcome resumed = runTraced(request);
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  const std::vector<TracedCall> calls = readTrace(request.log);
  const std::int64_t written = bytesWrittenToStaging(calls);
  const std::vector<std::string> changes = stagingChanges(calls);

  EXPECT_EQ(stagingEntries(serverNas), std::vector<std::string>{}) << resumed.out;
  EXPECT_EQ(readFile(serverNas / "keep.txt"), "kept on the share\n");
  EXPECT_FALSE(present(item));
  switch (GetParam().sequel) {
    case Sequel::kUnchanged:
      EXPECT_EQ(readFile(serverNas / "film.mkv"), expected);
      // Only what the server did not prove it holds is copied again; the
      // staging entry is the interrupted one, and no second is made.
      EXPECT_LE(written, static_cast<std::int64_t>(kItemBytes) - kept) << resumed.out;
      EXPECT_GT(written, 0);
      EXPECT_EQ(changes, std::vector<std::string>{"-" + interrupted}) << resumed.out;
      break;
    case Sequel::kChanged:
      // The changed item is copied whole, into a staging entry made only
      // once the interrupted one is gone.
      EXPECT_EQ(readFile(serverNas / "film.mkv"), expected);
      EXPECT_GE(written, static_cast<std::int64_t>(expected.size()));
      ASSERT_EQ(changes.size(), 3u) << resumed.out;
      EXPECT_EQ(changes[0], "-" + interrupted);
      EXPECT_EQ(changes[1].substr(0, 1), "+");
      EXPECT_EQ(changes[2], "-" + changes[1].substr(1));
      break;
    case Sequel::kGone:
      EXPECT_FALSE(present(serverNas / "film.mkv"));
      EXPECT_EQ(written, 0);
      EXPECT_EQ(changes, std::vector<std::string>{"-" + interrupted}) << resumed.out;
      break;
  }
  std::cout << "[ resume ] " << shareName(GetParam().share) << ": killed with " << kept << " of "
            << kItemBytes << " bytes on the server; the next pass wrote " << written
            << " bytes to the share's staging entry" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Shares, ResumeOnShare,
    testing::Values(Case{Share::kSshfs, Sequel::kUnchanged}, Case{Share::kSshfs, Sequel::kChanged},
                    Case{Share::kSshfs, Sequel::kGone}, Case{Share::kSmb, Sequel::kUnchanged},
                    Case{Share::kSmb, Sequel::kChanged}, Case{Share::kSmb, Sequel::kGone}),
    caseName);

}  // namespace
}  // namespace larkferry::test
