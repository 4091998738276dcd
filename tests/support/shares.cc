// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/shares.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace larkferry::test {
namespace {

// The type statfs reports for a FUSE mount on Linux. GVFS and sshfs both mount through FUSE, so
// one value covers both shares.
constexpr long kFuseSuperMagic = 0x65735546;

const char* const kStartHint =
    "start them with `tests/shares/shares.sh up DIR` (as root) and source DIR/env, or run "
    "tests/run-all";

// An empty value counts as unset, so callers need not test for it.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> environmentPath(const char* name) {
  std::optional<std::string> value = environment(name);
  if (!value)
    return std::nullopt;
  return std::filesystem::path(*value);
}

// Must name the same variables that smbShareFolder and sshfsShareFolder read, or the messages
// would point to the wrong one.
const char* folderVariable(Share share) {
  return share == Share::kSmb ? "LARKFERRY_TEST_SMB_DIR" : "LARKFERRY_TEST_SSHFS_DIR";
}

// statfs, retried while it answers EIO: a freshly remounted GVFS share answers
// EIO for about a second before it serves requests. Returns 0 or the errno.
int statfsSettled(const std::filesystem::path& folder, struct statfs& result) {
  // EIO is retried every 100 ms for about 5 seconds; another error, such as ENOENT, is returned at
  // once because waiting is not expected to cure it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (::statfs(folder.c_str(), &result) == 0)
      return 0;
    const int error = errno;
    if (error != EIO || std::chrono::steady_clock::now() >= deadline)
      return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Within single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Why a test run by CTest may not touch the shares: it was added without
// SHARES (tests/larkferry_add_test.cmake), so it would not take turns with the
// tests that unmount them. Empty when it may, and when run by hand.
std::string undeclaredUse() {
  if (environment("LARKFERRY_TEST_SHARES_DECLARED") != "0")
    return {};
  return "this test uses the loopback shares but is not added with SHARES in "
         "tests/CMakeLists.txt (larkferry_add_test), so it would not take turns with the "
         "tests that unmount them";
}

// Runs one subcommand of the fixture script; its output (stdout and stderr)
// becomes the exception text when it fails.
void runFixture(const std::string& subcommand) {
  if (std::string undeclared = undeclaredUse(); !undeclared.empty())
    throw std::runtime_error("shares.sh " + subcommand + ": " + undeclared);
  std::optional<std::string> script = environment("LARKFERRY_TEST_SHARES_SCRIPT");
  if (!script || !environment("LARKFERRY_TEST_SHARES_ENV")) {
    throw std::runtime_error("shares.sh " + subcommand +
                             ": the shares fixture is not up "
                             "(LARKFERRY_TEST_SHARES_SCRIPT or LARKFERRY_TEST_SHARES_ENV unset); " +
                             kStartHint);
  }
  const std::string command = "bash " + shellQuote(*script) + " " + subcommand + " </dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("shares.sh " + subcommand +
                             ": cannot start bash: " + std::strerror(errno));
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = status != -1 && WIFEXITED(status)
                                ? "exit " + std::to_string(WEXITSTATUS(status))
                                : "status " + std::to_string(status);
    throw std::runtime_error("shares.sh " + subcommand + " failed (" + how + "):\n" + output);
  }
}

// For callers that cannot go on without the share: an unset variable becomes an exception here.
std::filesystem::path requiredFolder(Share share) {
  std::optional<std::filesystem::path> folder = shareFolder(share);
  if (!folder) {
    throw std::runtime_error(std::string("the shares fixture is not up (") + folderVariable(share) +
                             " unset); " + kStartHint);
  }
  return *folder;
}

}  // namespace

const char* shareName(Share share) {
  return share == Share::kSmb ? "SMB (GVFS)" : "sshfs";
}

void PrintTo(Share share, std::ostream* out) {
  *out << shareName(share);
}

std::optional<std::filesystem::path> smbShareFolder() {
  return environmentPath("LARKFERRY_TEST_SMB_DIR");
}

std::optional<std::filesystem::path> sshfsShareFolder() {
  return environmentPath("LARKFERRY_TEST_SSHFS_DIR");
}

std::optional<std::filesystem::path> shareFolder(Share share) {
  return share == Share::kSmb ? smbShareFolder() : sshfsShareFolder();
}

std::optional<std::filesystem::path> shareServerFolder(Share share) {
  return environmentPath(share == Share::kSmb ? "LARKFERRY_TEST_SMB_SERVER_DIR"
                                              : "LARKFERRY_TEST_SSHFS_SERVER_DIR");
}

std::optional<std::string> smbShareUrl() {
  return environment("LARKFERRY_TEST_SMB_URL");
}

bool sharesRequired() {
  // Only the exact text "1" counts; an unset variable, "0" and "true" all give false.
  return environment("LARKFERRY_REQUIRE_SHARES") == "1";
}

ShareCheck checkShare(Share share) {
  if (std::string undeclared = undeclaredUse(); !undeclared.empty())
    return {ShareCheck::kBroken, {}, std::move(undeclared)};
  const std::string name = shareName(share);
  std::optional<std::filesystem::path> folder = shareFolder(share);
  if (!folder) {
    return {ShareCheck::kNotUp,
            {},
            "the " + name + " test share is not up (" + folderVariable(share) + " unset); " +
                kStartHint};
  }
  struct statfs info;
  if (int error = statfsSettled(*folder, info); error != 0) {
    return {ShareCheck::kBroken,
            {},
            "the " + name + " test share should be at " + folder->string() +
                " but statfs fails there: " + std::strerror(error) +
                " (did an earlier test leave it unmounted? run shares.sh up again)"};
  }
  if (info.f_type != kFuseSuperMagic) {
    char type[32];
    std::snprintf(type, sizeof type, "0x%lx", static_cast<unsigned long>(info.f_type));
    return {ShareCheck::kBroken,
            {},
            "the " + name + " test share should be mounted at " + folder->string() +
                " but that folder is on a file system of type " + type +
                ", not FUSE (did an earlier test leave it unmounted? run shares.sh up again)"};
  }
  return {ShareCheck::kReady, *folder, {}};
}

void unmountSmbShare() {
  runFixture("smb-unmount");
}

// The script may finish before the share serves requests, so this returns only once statfs
// succeeds, and throws if it still fails after the retries.
void mountSmbShare() {
  runFixture("smb-mount");
  struct statfs info;
  const std::filesystem::path folder = requiredFolder(Share::kSmb);
  if (int error = statfsSettled(folder, info); error != 0) {
    throw std::runtime_error("shares.sh smb-mount succeeded but statfs of " + folder.string() +
                             " still fails: " + std::strerror(error));
  }
}

void unmountSshfs() {
  runFixture("sshfs-unmount");
}

// Returns as soon as the script succeeds, without the statfs wait of mountSmbShare.
void mountSshfs() {
  runFixture("sshfs-mount");
}

UnmountedShare::UnmountedShare(Share share) : share_(share) {
  share_ == Share::kSmb ? unmountSmbShare() : unmountSshfs();
}

UnmountedShare::~UnmountedShare() {
  try {
    mount();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "could not mount " << shareName(share_) << " again: " << error.what();
  }
}

void UnmountedShare::mount() {
  if (!mounted_) {
    mounted_ = true;
    share_ == Share::kSmb ? mountSmbShare() : mountSshfs();
  }
}

}  // namespace larkferry::test
