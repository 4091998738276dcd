// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Every user command of the application as one QAction with an objectName and
// its English text. The tray menu, the activity window and the tests share
// these objects, so an entry disabled in the menu is disabled everywhere.

#include <QAction>
#include <QHash>
#include <QMenu>
#include <QObject>
#include <memory>

#include "ui/view_state.h"

namespace larkferry::ui {

class Actions : public QObject {
  Q_OBJECT

 public:
  explicit Actions(QObject* parent = nullptr);

  // Texts, enabled states, checkmarks and the local-items line for `state`;
  // called on every change of the model.
  void apply(const ViewState& state);
  // Whether the tray menu is drawn by the tray host from an exported copy
  // (StatusNotifierItem's com.canonical.dbusmenu), where "_" marks the
  // mnemonic: the text lines then carry their "_" doubled.
  void setExportedMenu(bool exported);

  // The menu's text lines.
  QAction* const title;
  QAction* const statusLine;
  QAction* const localItemsLine;
  // Commands.
  QAction* const automatic;
  QAction* const moveNow;
  // Stops the item in hand; enabled while there is one.
  QAction* const stopTransfer;
  // "Pause Transfers", its submenu's three lengths, and "Resume Transfers"
  // shown in its place while paused.
  std::unique_ptr<QMenu> pauseMenu;
  QAction* const pauseTransfers;
  QAction* const pauseHour;
  QAction* const pauseTomorrow;
  QAction* const pauseUntilResumed;
  QAction* const resume;
  QAction* const openLocal;
  QAction* const openNAS;
  QAction* const reconnect;
  QAction* const automaticallyReconnects;
  QAction* const timing;
  QAction* const chooseFolder;
  QAction* const rules;
  QAction* const startAtLogin;
  QAction* const loginItems;
  QAction* const notifyProblems;
  QAction* const notifyMoves;
  QAction* const monochromeIcon;
  QAction* const activity;
  QAction* const help;
  QAction* const checkForUpdates;
  QAction* const quit;
  // The activity window's own commands.
  QAction* const refresh;
  QAction* const copyLog;

 private:
  QAction* make(const char* objectName, const QString& text);

  bool exported_ = false;
  ViewState last_;
  // The commands whose text holds an ampersand, with their mnemonics.
  QHash<QAction*, QString> withMnemonic_;
};

// Every command's text carries a mnemonic ("&" before its letter), one letter
// per menu. Fills `menu` in the tray menu's order: the text lines (when `withStatus`),
// the commands, the Settings submenu, Quit.
void buildMenu(QMenu& menu, Actions& actions, bool withStatus);

}  // namespace larkferry::ui
