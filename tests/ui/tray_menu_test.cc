// SPDX-License-Identifier: GPL-3.0-or-later
// The tray menu: its entries in order, and their enabled states and checkmarks
// for a table of model states. The same actions serve the activity window.

#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "ui/actions.h"
#include "ui/ui_test_support.h"

using namespace larkferry;
using namespace larkferry::ui;
using larkferry::test::smbDestination;
using larkferry::test::sshDestination;
using larkferry::test::status;

// Lets Qt Test store a ViewState in a data column and fetch it again. The macro has to stand
// outside every namespace, hence the full name.
Q_DECLARE_METATYPE(larkferry::ui::ViewState)

namespace {

// The visible entries of `menu`, "---" for a separator, submenus as
// "Settings>" followed by their entries.
QStringList entries(const QMenu& menu) {
  QStringList out;
  for (QAction* a : menu.actions()) {
    if (!a->isVisible())
      continue;
    if (a->isSeparator()) {
      out << QStringLiteral("---");
    } else if (a->menu()) {
      out << a->text() + QLatin1Char('>');
      for (QAction* s : a->menu()->actions())
        out << QStringLiteral("  ") + (s->isSeparator() ? QStringLiteral("---") : s->text());
    } else {
      out << a->text();
    }
  }
  return out;
}

// "E" enabled, "D" disabled, "x" checked, for the commands in menu order.
QString flags(const Actions& a) {
  QString out;
  for (QAction* action :
       {a.automatic, a.moveNow, a.stopTransfer, a.openLocal, a.openNAS, a.reconnect,
        a.automaticallyReconnects, a.timing, a.chooseFolder, a.startAtLogin, a.loginItems,
        a.activity, a.help, a.checkForUpdates, a.quit}) {
    out += action->isEnabled() ? QLatin1Char('E') : QLatin1Char('D');
    if (action->isChecked())
      out += QLatin1Char('x');
  }
  return out;
}

}  // namespace

class TrayMenuTest : public QObject {
  Q_OBJECT

 private slots:
  void entriesInOrder() {
    Actions actions;
    QMenu menu;
    buildMenu(menu, actions, true);
    ViewState state;
    state.status = status(true, smbDestination(), 2);
    state.statusMessage = QStringLiteral("NAS connected");
    actions.apply(state);
    const QStringList expected{
        "Larkferry",
        "NAS connected",
        "2 local items",
        "---",
        "&Automatic Transfers",
        "&Move Downloads Now…",
        "St&op This Transfer",
        "&Pause Transfers>",
        "  For an &Hour",
        "  Until &Tomorrow",
        "  Until &Resumed",
        "---",
        "Open &Local Downloads",
        "Open &NAS Downloads",
        "Re&connect NAS",
        "---",
        "&Settings>",
        "  &Automatically Reconnect NAS",
        "  Transfer &Timing…",
        "  &Choose NAS Folder…",
        "  &Rules…",
        "  &Start at Login",
        "  Open &Login Items Settings…",
        "  ---",
        "  Notify About &Problems",
        "  Notify After &Moves",
        "  Monochrome Tray &Icon",
        "Ac&tivity && Status…",
        "&Help…",
        "Check for &Updates…",
        "---",
        "&Quit Larkferry",
    };
    QCOMPARE(entries(menu), expected);
    for (QAction* line : {actions.title, actions.statusLine, actions.localItemsLine})
      QVERIFY(!line->isEnabled());
    QVERIFY(actions.title->font().bold());
    QCOMPARE(actions.quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Only Quit has a shortcut.
    for (QAction* a : actions.findChildren<QAction*>()) {
      if (a != actions.quit)
        QVERIFY2(a->shortcut().isEmpty(), qPrintable(a->objectName()));
    }
    QVERIFY(!entries(menu).join(' ').contains("Privacy"));

    // Paused: "Resume Transfers" in the place of the submenu.
    state.transfersPaused = true;
    actions.apply(state);
    QStringList paused = expected;
    paused.erase(paused.begin() + 8, paused.begin() + 11);
    paused[7] = "&Resume Transfers";
    QCOMPARE(entries(menu), paused);
  }

  void everyCommandHasAnObjectName() {
    Actions actions;
    QSet<QString> names;
    for (QAction* a : actions.findChildren<QAction*>()) {
      QVERIFY(a->objectName().startsWith("action"));
      names.insert(a->objectName());
    }
    // A set drops duplicates, so equal sizes mean that no two actions share a name.
    QCOMPARE(names.size(), actions.findChildren<QAction*>().size());
  }

  void states_data() {
    QTest::addColumn<ViewState>("state");
    QTest::addColumn<bool>("localItemsShown");
    // automatic, moveNow, stopTransfer, openLocal, openNAS, reconnect,
    // autoReconnect, timing, chooseFolder, startAtLogin, loginItems, activity,
    // help, updates, quit
    QTest::addColumn<QString>("flags");

    ViewState none;
    none.canCheckForUpdates = true;
    QTest::newRow("no status") << none << false << "ExEDEDDExEEEEEEEE";

    ViewState connected = none;
    connected.status = status(true, smbDestination());
    QTest::newRow("connected") << connected << true << "ExEDEEEExEEEEEEEE";

    ViewState smbDown = none;
    smbDown.status = status(false, smbDestination());
    QTest::newRow("disconnected, reconnect URL") << smbDown << true << "ExEDEDEExEEEEEEEE";

    ViewState sshDown = none;
    sshDown.status = status(false, sshDestination());
    QTest::newRow("disconnected, no reconnect URL") << sshDown << true << "ExEDEDDExEEEEEEEE";

    ViewState busy = connected;
    busy.busy = true;
    QTest::newRow("busy") << busy << true << "ExDDEEEExDDDEEEEE";

    ViewState copying = busy;
    copying.copying = true;
    copying.automatic = false;
    copying.automaticallyReconnects = false;
    copying.startsAtLogin = true;
    QTest::newRow("copying, toggles off, login on") << copying << true << "EDEEEEEDDDxEEEEE";

    ViewState stopping = copying;
    stopping.stopping = true;
    QTest::newRow("stopping") << stopping << true << "EDDEEEEDDDxEEEEE";

    ViewState noUpdates = connected;
    noUpdates.canCheckForUpdates = false;
    QTest::newRow("can't check updates") << noUpdates << true << "ExEDEEEExEEEEEEDE";
  }
  void states() {
    QFETCH(ViewState, state);
    QFETCH(bool, localItemsShown);
    QFETCH(QString, flags);
    Actions actions;
    actions.apply(state);
    QCOMPARE(::flags(actions), flags);
    QCOMPARE(actions.localItemsLine->isVisible(), localItemsShown);
    // Quit and its shortcut stay enabled: during a pass they ask first.
    QVERIFY(actions.quit->isEnabled());
  }

  // A status text with "&" shows it, instead of making a mnemonic of it.
  void ampersandInStatusIsShown() {
    Actions actions;
    ViewState state;
    state.statusMessage = QStringLiteral("Tom & Jerry's NAS is unavailable.");
    actions.apply(state);
    QCOMPARE(actions.statusLine->text(), QStringLiteral("Tom && Jerry's NAS is unavailable."));
    // iconText() gives the sentence back with a single "&", which makes it the right form for
    // comparing with a model's message.
    QCOMPARE(actions.statusLine->iconText(), QStringLiteral("Tom & Jerry's NAS is unavailable."));
  }

  // Every command of every menu (the tray's, its submenus, the window's menu
  // bar) has exactly one mnemonic, and no two entries of one menu share one;
  // the text lines, never enabled, have none.
  void everyEntryHasItsOwnMnemonic() {
    Actions actions;
    QMenu tray;
    buildMenu(tray, actions, true);
    QMenuBar bar;
    QMenu* window = bar.addMenu(QStringLiteral("&Larkferry"));
    buildMenu(*window, actions, false);
    const QList<QAction*> lines{actions.title, actions.statusLine, actions.localItemsLine};
    std::function<void(const QMenu&)> check = [&](const QMenu& menu) {
      QSet<QChar> letters;
      for (QAction* a : menu.actions()) {
        if (a->isSeparator() || lines.contains(a))
          continue;
        QString text = a->text();
        text.replace(QStringLiteral("&&"), QString());
        QVERIFY2(text.count(QLatin1Char('&')) == 1, qPrintable(a->text()));
        const qsizetype mark = text.indexOf(QLatin1Char('&'));
        QVERIFY2(mark + 1 < text.size(), qPrintable(a->text()));
        const QChar letter = text[mark + 1].toLower();
        QVERIFY2(!letters.contains(letter),
                 qPrintable(a->text() + " shares its mnemonic in " + menu.title()));
        letters.insert(letter);
        if (a->menu())
          check(*a->menu());
      }
    };
    check(tray);
    check(*window);
    for (QAction* line : lines)
      QVERIFY2(!line->text().remove(QStringLiteral("&&")).contains(QLatin1Char('&')),
               qPrintable(line->text()));
  }

  // A path with "_" in the status line: Qt's own menu shows it as it stands;
  // a menu exported to a StatusNotifierItem host doubles it, which the host
  // shows as one "_" rather than taking it for a mnemonic.
  void underscoreInStatusSurvivesTheHost() {
    Actions actions;
    ViewState state;
    state.status = status(false, smbDestination(), 1);
    state.statusMessage = QStringLiteral("The NAS folder /mnt/my_nas/Down_loads is unavailable.");
    actions.apply(state);
    QCOMPARE(actions.statusLine->text(), state.statusMessage);
    actions.setExportedMenu(true);
    QCOMPARE(actions.statusLine->text(),
             QStringLiteral("The NAS folder /mnt/my__nas/Down__loads is unavailable."));
    QCOMPARE(actions.localItemsLine->text(), QStringLiteral("1 local item"));
    // Qt exports only the first "&" as a mnemonic: an entry with an
    // ampersand goes out without one, or the host would show "&&".
    QCOMPARE(actions.activity->text(), QStringLiteral("Activity && Status…"));
    QCOMPARE(actions.help->text(), QStringLiteral("&Help…"));
    actions.setExportedMenu(false);
    QCOMPARE(actions.statusLine->text(), state.statusMessage);
    QCOMPARE(actions.activity->text(), QStringLiteral("Ac&tivity && Status…"));
  }

  // Every change is shown: one Actions object goes through a sequence of states.
  void reEvaluatedOnEveryChange() {
    Actions actions;
    ViewState state;
    actions.apply(state);
    QVERIFY(!actions.localItemsLine->isVisible());
    state.status = status(true, smbDestination(), 1);
    actions.apply(state);
    // One item takes the singular; the zero further down takes the plural again.
    QCOMPARE(actions.localItemsLine->text(), QStringLiteral("1 local item"));
    QVERIFY(actions.openNAS->isEnabled());
    state.busy = true;
    actions.apply(state);
    QVERIFY(!actions.moveNow->isEnabled());
    state.busy = false;
    // With no items left, moveNow must still be enabled: it depends on the busy state, not on the
    // count.
    state.status->localItems = 0;
    actions.apply(state);
    QVERIFY(actions.moveNow->isEnabled());
    QCOMPARE(actions.localItemsLine->text(), QStringLiteral("0 local items"));
  }

  // The menu opens without a tray and its entries are clicked as a user does.
  void clickingAnEntryTriggersIt() {
    Actions actions;
    QMenu menu;
    buildMenu(menu, actions, true);
    ViewState state;
    state.status = status(true, smbDestination());
    actions.apply(state);
    QSignalSpy help(actions.help, &QAction::triggered);
    QSignalSpy moveNow(actions.moveNow, &QAction::triggered);
    // popup() returns at once, where exec() would block the test until the menu closed. The wait
    // for exposure also means the menu is laid out before actionGeometry() is asked for a
    // position.
    menu.popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    test::saveScreenshot(menu, QStringLiteral("menu-connected"));
    QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(actions.help).center());
    QCOMPARE(help.count(), 1);

    state.busy = true;
    actions.apply(state);
    // The click on Help closed the menu, so it has to be opened again for the busy state.
    menu.popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    test::saveScreenshot(menu, QStringLiteral("menu-busy"));
    QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(actions.moveNow).center());
    // The click lands on a disabled entry and chooses nothing, so the menu is then hidden by hand.
    QCOMPARE(moveNow.count(), 0);
    menu.hide();
  }
};

QTEST_MAIN(TrayMenuTest)
#include "tray_menu_test.moc"
