// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/actions.h"

#include <QKeySequence>

namespace larkferry::ui {
namespace {

// `text` without its mnemonic mark: "Ac&tivity && Status…" → "Activity &&
// Status…".
QString withoutMnemonic(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
      out += QStringLiteral("&&");
      ++i;
    }
  }
  return out;
}

}  // namespace

// `text` carries its mnemonic: "&" before the letter, "&&" for an ampersand.
QAction* Actions::make(const char* objectName, const QString& text) {
  auto* action = new QAction(text, this);
  action->setObjectName(QLatin1String(objectName));
  return action;
}

Actions::Actions(QObject* parent)
    : QObject(parent),
      title(make("actionTitle", QStringLiteral("Larkferry"))),
      statusLine(make("actionStatusLine", QStringLiteral("Checking Downloads…"))),
      localItemsLine(make("actionLocalItems", QString())),
      automatic(make("actionAutomatic", QStringLiteral("&Automatic Transfers"))),
      moveNow(make("actionMoveNow", QStringLiteral("&Move Downloads Now…"))),
      stopTransfer(make("actionStopTransfer", QStringLiteral("St&op This Transfer"))),
      pauseMenu(std::make_unique<QMenu>(QStringLiteral("&Pause Transfers"))),
      pauseTransfers(pauseMenu->menuAction()),
      pauseHour(make("actionPauseHour", QStringLiteral("For an &Hour"))),
      pauseTomorrow(make("actionPauseTomorrow", QStringLiteral("Until &Tomorrow"))),
      pauseUntilResumed(make("actionPauseUntilResumed", QStringLiteral("Until &Resumed"))),
      resume(make("actionResume", QStringLiteral("&Resume Transfers"))),
      openLocal(make("actionOpenLocal", QStringLiteral("Open &Local Downloads"))),
      openNAS(make("actionOpenNAS", QStringLiteral("Open &NAS Downloads"))),
      reconnect(make("actionReconnect", QStringLiteral("Re&connect NAS"))),
      automaticallyReconnects(
          make("actionAutomaticallyReconnect", QStringLiteral("&Automatically Reconnect NAS"))),
      timing(make("actionTiming", QStringLiteral("Transfer &Timing…"))),
      chooseFolder(make("actionChooseFolder", QStringLiteral("&Choose NAS Folder…"))),
      rules(make("actionRules", QStringLiteral("&Rules…"))),
      startAtLogin(make("actionStartAtLogin", QStringLiteral("&Start at Login"))),
      loginItems(make("actionLoginItems", QStringLiteral("Open &Login Items Settings…"))),
      notifyProblems(make("actionNotifyProblems", QStringLiteral("Notify About &Problems"))),
      notifyMoves(make("actionNotifyMoves", QStringLiteral("Notify After &Moves"))),
      monochromeIcon(make("actionMonochromeIcon", QStringLiteral("Monochrome Tray &Icon"))),
      activity(make("actionActivity", QStringLiteral("Ac&tivity && Status…"))),
      help(make("actionHelp", QStringLiteral("&Help…"))),
      checkForUpdates(make("actionCheckForUpdates", QStringLiteral("Check for &Updates…"))),
      quit(make("actionQuit", QStringLiteral("&Quit Larkferry"))),
      refresh(make("actionRefresh", QStringLiteral("&Refresh"))),
      copyLog(make("actionCopyLog", QStringLiteral("&Copy Log"))) {
  pauseMenu->setObjectName(QStringLiteral("menuPause"));
  pauseTransfers->setObjectName(QStringLiteral("actionPauseTransfers"));
  pauseMenu->addAction(pauseHour);
  pauseMenu->addAction(pauseTomorrow);
  pauseMenu->addAction(pauseUntilResumed);
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  for (QAction* line : {title, statusLine, localItemsLine})
    line->setEnabled(false);
  for (QAction* toggle : {automatic, automaticallyReconnects, startAtLogin, notifyProblems,
                          notifyMoves, monochromeIcon})
    toggle->setCheckable(true);
  // The only shortcut. Quit stays enabled while a pass runs: it asks first.
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  quit->setMenuRole(QAction::NoRole);
  apply(ViewState());
}

// Qt exports an entry with its first "&" turned into dbusmenu's "_" and
// every other "&" as it stands, so "Ac&tivity && Status…" would reach the
// host as "Ac_tivity && Status…" and show two ampersands. A command whose
// text holds an ampersand goes out without its mnemonic: "Activity &&
// Status…" arrives as "Activity _& Status…", one ampersand shown.
void Actions::setExportedMenu(bool exported) {
  exported_ = exported;
  for (QAction* command : findChildren<QAction*>()) {
    if (command == title || command == statusLine || command == localItemsLine)
      continue;
    if (!withMnemonic_.contains(command) && command->text().contains(QStringLiteral("&&")))
      withMnemonic_.insert(command, command->text());
    if (const auto marked = withMnemonic_.constFind(command); marked != withMnemonic_.constEnd())
      command->setText(exported ? withoutMnemonic(*marked) : *marked);
  }
  apply(last_);
}

void Actions::apply(const ViewState& state) {
  last_ = state;
  const bool idle = !state.busy;
  const MenuKind kind = exported_ ? MenuKind::exported : MenuKind::drawn;
  statusLine->setText(menuText(state.statusMessage, kind));
  localItemsLine->setVisible(state.status.has_value());
  localItemsLine->setText(
      state.status ? menuText(ui::localItemsLine(state.status->localItems), kind) : QString());

  automatic->setChecked(state.automatic);
  moveNow->setEnabled(idle);
  stopTransfer->setEnabled(state.copying && !state.stopping);
  pauseTransfers->setVisible(!state.transfersPaused);
  resume->setVisible(state.transfersPaused);
  openNAS->setEnabled(state.status && state.status->connected);
  reconnect->setEnabled(state.status && state.status->destination &&
                        state.status->destination->reconnectURL().has_value());
  automaticallyReconnects->setChecked(state.automaticallyReconnects);
  timing->setEnabled(idle);
  chooseFolder->setEnabled(idle);
  startAtLogin->setEnabled(idle);
  startAtLogin->setChecked(state.startsAtLogin);
  notifyProblems->setChecked(state.notifies);
  notifyMoves->setChecked(state.notifiesMoves);
  monochromeIcon->setChecked(state.monochromeTrayIcon);
  checkForUpdates->setEnabled(state.canCheckForUpdates);
  refresh->setEnabled(idle);
}

void buildMenu(QMenu& menu, Actions& actions, bool withStatus) {
  if (withStatus) {
    menu.addAction(actions.title);
    menu.addAction(actions.statusLine);
    menu.addAction(actions.localItemsLine);
    menu.addSeparator();
  }
  menu.addAction(actions.automatic);
  menu.addAction(actions.moveNow);
  menu.addAction(actions.stopTransfer);
  menu.addMenu(actions.pauseMenu.get());
  menu.addAction(actions.resume);
  menu.addSeparator();
  menu.addAction(actions.openLocal);
  menu.addAction(actions.openNAS);
  menu.addAction(actions.reconnect);
  menu.addSeparator();
  QMenu* settings = menu.addMenu(QStringLiteral("&Settings"));
  settings->setObjectName(QStringLiteral("menuSettings"));
  settings->menuAction()->setObjectName(QStringLiteral("actionSettings"));
  settings->addAction(actions.automaticallyReconnects);
  settings->addAction(actions.timing);
  settings->addAction(actions.chooseFolder);
  settings->addAction(actions.rules);
  settings->addAction(actions.startAtLogin);
  settings->addAction(actions.loginItems);
  settings->addSeparator();
  settings->addAction(actions.notifyProblems);
  settings->addAction(actions.notifyMoves);
  settings->addAction(actions.monochromeIcon);
  menu.addAction(actions.activity);
  menu.addAction(actions.help);
  menu.addAction(actions.checkForUpdates);
  menu.addSeparator();
  menu.addAction(actions.quit);
}

}  // namespace larkferry::ui
