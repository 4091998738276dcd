// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What "Open Login Items Settings…" starts: the desktop's own settings for
// what starts at login where the running desktop has them installed, else
// the application's autostart entry in a graphical text editor. The choice
// is a pure function of the desktop's name, the programs found and whether
// the entry exists, so that every desktop can be tried without it.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace larkferry {

struct LoginItemsCommand {
  QString program;  // as found (an absolute path)
  QStringList arguments;

  bool operator==(const LoginItemsCommand&) const = default;
};

// `desktops` is $XDG_CURRENT_DESKTOP ("ubuntu:GNOME", "KDE", "XFCE"; matched
// without regard to case); `find` returns a program's absolute path on PATH,
// or an empty text. Nothing when neither a settings program of the desktop
// nor an editor is found, or when only an editor is and `entry` (the
// autostart entry's path) does not exist.
std::optional<LoginItemsCommand> loginItemsCommand(
    const QString& desktops, const QString& entry, bool entryExists,
    const std::function<QString(const QString& program)>& find);

}  // namespace larkferry
