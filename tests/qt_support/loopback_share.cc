// SPDX-License-Identifier: GPL-3.0-or-later
#include "qt_support/loopback_share.h"

#include <signal.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <stdexcept>

namespace larkferry::test {
namespace {

QString env(const char* name) {
  return qEnvironmentVariable(name);
}

// Listing runs in a separate process with a 10 second limit, so a share that does not respond
// counts as not listing.
bool lists(const QString& folder) {
  QProcess ls;
  ls.start("ls", {"-A", "--", folder});
  return ls.waitForFinished(10'000) && ls.exitStatus() == QProcess::NormalExit &&
         ls.exitCode() == 0;
}

}  // namespace

bool sharesRequired() {
  return env("LARKFERRY_REQUIRE_SHARES") == "1";
}

LoopbackShare::LoopbackShare() {
  // Under CTest, a test added without SHARES (tests/larkferry_add_test.cmake)
  // would not take turns with the tests that unmount the share.
  if (env("LARKFERRY_TEST_SHARES_DECLARED") == "0") {
    undeclared = true;
    problem =
        "this test uses the loopback share but is not added with SHARES in "
        "tests/CMakeLists.txt (larkferry_add_test), so it would not take turns with the "
        "tests that unmount it";
    return;
  }
  folder = env("LARKFERRY_TEST_SMB_DIR");
  url = env("LARKFERRY_TEST_SMB_URL");
  serverDir = env("LARKFERRY_TEST_SMB_SERVER_DIR");
  fixtureUp = !folder.isEmpty() && QFileInfo::exists(env("LARKFERRY_TEST_SHARES_ENV"));
  if (!fixtureUp) {
    problem = "the loopback shares are required but not up (LARKFERRY_REQUIRE_SHARES=1)";
    return;
  }
  if (!lists(folder)) {
    // A test before this one may have left it unmounted.
    try {
      mount();
    } catch (const std::exception& error) {
      problem = QString("the SMB share %1 is not there: %2").arg(folder, error.what());
    }
  }
}

LoopbackShare::~LoopbackShare() {
  if (!fixtureUp)
    return;
  try {
    // Thawed first, because listing and mounting need a server that answers.
    if (frozen_)
      thawServer();
    if (!lists(folder))
      mount();
  } catch (const std::exception& error) {
    qWarning("could not put the SMB share back: %s", error.what());
  }
}

void LoopbackShare::script(const char* subcommand) {
  QProcess process;
  // Puts error output into the text that the exception below carries.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start("bash", {env("LARKFERRY_TEST_SHARES_SCRIPT"), subcommand});
  if (!process.waitForFinished(90'000) || process.exitCode() != 0) {
    throw std::runtime_error(std::string("shares.sh ") + subcommand +
                             " failed: " + process.readAll().toStdString());
  }
}

void LoopbackShare::unmount() {
  script("smb-unmount");
}

void LoopbackShare::mount() {
  script("smb-mount");
}

int LoopbackShare::smbdPid() const {
  const QString stateDir = QFileInfo(env("LARKFERRY_TEST_SHARES_ENV")).path();
  QFile file(stateDir + "/smb/pid/smbd.pid");
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("no smbd pid file");
  const int pid = file.readAll().trimmed().toInt();
  // Text that is no number gives 0. The callers negate the pid, and kill() with 0 or -1 would
  // signal the test's own group or every process it may reach.
  if (pid <= 1)
    throw std::runtime_error("no smbd pid");
  return pid;
}

void LoopbackShare::freezeServer() {
  // smbd -D leads its own process group, with the children it forks.
  if (kill(-smbdPid(), SIGSTOP) != 0)
    throw std::runtime_error("cannot stop smbd");
  // Set only once the signal went out, so the destructor thaws just what was frozen.
  frozen_ = true;
}

void LoopbackShare::thawServer() {
  if (kill(-smbdPid(), SIGCONT) != 0)
    throw std::runtime_error("cannot continue smbd");
  frozen_ = false;
}

}  // namespace larkferry::test
