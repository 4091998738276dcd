// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where the running program is installed, and the replacement of that
// installation by a verified release.
//
// An updatable installation is a folder of Larkferry's own (ROOT/bin/larkferry,
// ROOT/share/...) holding the record share/larkferry/installation.json, which
// the install rules write: {"version": "0.2.0", "files": ["bin/larkferry", ...]}.
// A release archive unpacks to such a folder. Installing is one
// renameat2(RENAME_EXCHANGE) of ROOT with the unpacked folder beside it, so
// ROOT is at every moment either the whole old tree or the whole new one; the
// old tree is then deleted.
//
// A folder that holds anything the record does not list (such as ~/.local,
// shared with other programs) is never replaced; an installation under /usr
// belongs to the package manager.

#include <QString>
#include <QStringList>
#include <vector>

namespace larkferry {

struct Installation {
  enum class Kind {
    updatable,       // a folder of our own that this user may replace
    packageManaged,  // /usr: the package manager installs updates
    fixed,           // anything else; `reason` says why
  };
  Kind kind = Kind::fixed;
  QString root;
  QString reason;
};

// The installation that holds `executablePath` (ROOT/bin/NAME).
Installation locateInstallation(const QString& executablePath);

// The record's path inside a tree.
inline constexpr const char* kInstallationRecord = "share/larkferry/installation.json";

// Unpacks `archive` into the empty folder `into` and returns the release
// tree: the archive's single top folder, or `into` itself. Throws UpdateError.
QString unpackRelease(const QString& archive, const QString& into, const QString& version);

// Checks that `tree` is a release of `version` that is newer than `current`
// and holds bin/larkferry. Throws UpdateError naming what is wrong.
void checkReleaseTree(const QString& tree, const QString& version, const QString& current);

// Swaps `tree` into `root` at once: afterwards `root` is the new tree and
// `tree` the old one. Throws UpdateError; on failure `root` is untouched.
void exchangeTrees(const QString& root, const QString& tree);

// Starts `executable` with `arguments` as soon as process `waitForPid` has
// ended, detached from this process. False if the starter could not run.
bool relaunchAfterExit(const QString& executable, const QStringList& arguments, qint64 waitForPid);

}  // namespace larkferry
