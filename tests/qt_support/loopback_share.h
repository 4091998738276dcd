// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The loopback SMB share of tests/shares/shares.sh, for Qt tests: its GVFS
// folder, unmounting and mounting it through the fixture script, and freezing
// its server. The object puts the share back (server running, mounted) when
// it goes, so a failing test leaves the fixture as it found it.
//
//   LARKFERRY_QT_REQUIRE_SMB(share);   // skips without the fixture's env
//   share.unmount();

#include <QString>
#include <QTest>

namespace larkferry::test {

class LoopbackShare {
 public:
  LoopbackShare();
  ~LoopbackShare();
  LoopbackShare(const LoopbackShare&) = delete;
  LoopbackShare& operator=(const LoopbackShare&) = delete;

  // Empty when the fixture is up and the share lists; else why not.
  QString problem;
  bool fixtureUp = false;
  // Run by CTest without SHARES: the test fails whether or not the shares are up.
  bool undeclared = false;

  QString folder;     // the GVFS share folder
  QString url;        // smb://127.0.0.1:PORT/share
  QString serverDir;  // where smbd keeps the share's files

  void unmount();
  void mount();
  // SIGSTOP / SIGCONT to smbd's process group.
  void freezeServer();
  void thawServer();

 private:
  void script(const char* subcommand);
  int smbdPid() const;
  bool frozen_ = false;
};

// True when LARKFERRY_REQUIRE_SHARES=1: a missing fixture fails.
bool sharesRequired();

}  // namespace larkferry::test

#define LARKFERRY_QT_REQUIRE_SMB(var)                                                    \
  ::larkferry::test::LoopbackShare var;                                                  \
  do {                                                                                   \
    if (!var.undeclared && !var.fixtureUp && !::larkferry::test::sharesRequired())       \
      QSKIP("the loopback shares are not up (tests/shares/shares.sh, then source env)"); \
    if (!var.problem.isEmpty())                                                          \
      QFAIL(qPrintable(var.problem));                                                    \
  } while (false)
