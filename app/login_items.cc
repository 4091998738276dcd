// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/login_items.h"

#include <array>

namespace larkferry {
namespace {

struct Tool {
  const char* desktop;  // as $XDG_CURRENT_DESKTOP names it
  const char* program;
  const char* argument = nullptr;  // its one argument, if any
};

// Each desktop's settings for the XDG autostart entries, best first.
constexpr std::array kSettings{
    Tool{"KDE", "systemsettings", "kcm_autostart"},
    Tool{"KDE", "kcmshell6", "kcm_autostart"},
    Tool{"KDE", "kcmshell5", "kcm_autostart"},
    Tool{"GNOME", "gnome-session-properties"},
    Tool{"Unity", "gnome-session-properties"},
    Tool{"Budgie", "gnome-session-properties"},
    Tool{"XFCE", "xfce4-session-settings"},
    Tool{"LXQt", "lxqt-config-session"},
    Tool{"MATE", "mate-session-properties"},
    Tool{"X-Cinnamon", "cinnamon-session-properties"},
};

// Graphical text editors, each desktop's own first; any of them will do on
// any desktop.
constexpr std::array kEditors{
    Tool{"GNOME", "gnome-text-editor"},
    Tool{"GNOME", "gedit"},
    Tool{"KDE", "kate"},
    Tool{"KDE", "kwrite"},
    Tool{"XFCE", "mousepad"},
    Tool{"LXQt", "featherpad"},
    Tool{"MATE", "pluma"},
    Tool{"X-Cinnamon", "xed"},
};

bool runs(const QStringList& desktops, const char* desktop) {
  return desktops.contains(QLatin1String(desktop), Qt::CaseInsensitive);
}

QStringList arguments(const Tool& tool) {
  return tool.argument ? QStringList{QString::fromUtf8(tool.argument)} : QStringList{};
}

}  // namespace

std::optional<LoginItemsCommand> loginItemsCommand(
    const QString& desktops, const QString& entry, bool entryExists,
    const std::function<QString(const QString& program)>& find) {
  const QStringList running = desktops.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  for (const Tool& tool : kSettings) {
    if (!runs(running, tool.desktop))
      continue;
    if (const QString found = find(QString::fromUtf8(tool.program)); !found.isEmpty())
      return LoginItemsCommand{found, arguments(tool)};
  }
  if (!entryExists)
    return std::nullopt;
  for (const bool own : {true, false}) {
    for (const Tool& tool : kEditors) {
      if (runs(running, tool.desktop) != own)
        continue;
      if (const QString found = find(QString::fromUtf8(tool.program)); !found.isEmpty())
        return LoginItemsCommand{found, {entry}};
    }
  }
  return std::nullopt;
}

}  // namespace larkferry
