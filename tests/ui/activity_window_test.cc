// SPDX-License-Identifier: GPL-3.0-or-later
// The activity window rendered for a table of states: every line, the
// progress row, the item list and the log; and what it looks like.

#include "ui/activity_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "ui/ui_test_support.h"

using namespace larkferry;
using namespace larkferry::ui;
using larkferry::test::smbDestination;
using larkferry::test::status;

namespace {

QPushButton* button(QWidget& window, const QString& text) {
  for (auto* b : window.findChildren<QPushButton*>()) {
    if (b->text() == text)
      return b;
  }
  return nullptr;
}

ItemState item(std::string name, ItemState::Kind kind, std::optional<Instant> at = {},
               std::string reason = {}) {
  ItemState s;
  s.name = std::move(name);
  s.kind = kind;
  s.at = at;
  s.reason = std::move(reason);
  return s;
}

}  // namespace

class ActivityWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void shape() {
    Actions actions;
    ActivityWindow window(actions);
    QCOMPARE(window.windowTitle(), QStringLiteral("Larkferry — Downloads & Activity"));
    QCOMPARE(window.size(), QSize(740, 570));
    // The commands of the tray menu, for a desktop without a tray.
    auto* bar = window.findChild<QMenuBar*>(QStringLiteral("menuBar"));
    QVERIFY(bar);
    QVERIFY(window.findChildren<QMenu*>().first()->actions().contains(actions.moveNow));
  }

  void noStatusYet() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    actions.apply(state);
    window.render(state, Instant::now());
    QCOMPARE(window.statusLabel()->text(), QStringLiteral("Checking Downloads…"));
    QCOMPARE(window.countsLabel()->text(),
             QStringLiteral("Downloads: 0 local items · 0 pending transfers"));
    QCOMPARE(window.folderLabel()->text(), QStringLiteral("Choose your NAS folder in Settings."));
    QCOMPARE(window.indicatorLabel()->accessibleName(),
             QStringLiteral("Indicator: attention, yellow drive with a warning triangle"));
    QCOMPARE(window.logArea()->toPlainText(), QStringLiteral("Waiting for completed downloads."));
    QCOMPARE(window.lastResultLabel()->text(), QStringLiteral("Waiting for the first check"));
    QVERIFY(window.progressRow()->isHidden());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    test::saveScreenshot(window, QStringLiteral("activity-no-status"));
  }

  void disconnectedShowsRedAndThePath() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    state.status = status(false, smbDestination(), 3, 1);
    state.statusMessage = QStringLiteral("The NAS folder is unavailable.");
    state.indicator = TransferIndicator::disconnected;
    state.activity = QStringList{"10:00:01  Local Downloads stays on this computer.",
                                 "10:05:00  NAS destination: /run/user/1000/gvfs/x"};
    actions.apply(state);
    window.render(state, Instant::now());
    QCOMPARE(window.folderLabel()->text(),
             QStringLiteral("/run/user/1000/gvfs/smb-share:server=nas,share=media/Downloads"));
    QCOMPARE(window.indicatorLabel()->accessibleName(),
             QStringLiteral("Indicator: disconnected, red drive with a cross"));
    QCOMPARE(window.logArea()->toPlainText(),
             QStringLiteral("10:00:01  Local Downloads stays on this computer.\n\n"
                            "10:05:00  NAS destination: /run/user/1000/gvfs/x"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    test::saveScreenshot(window, QStringLiteral("activity-disconnected"));
  }

  void busyCheckingDisablesTheWorkButtons() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    state.status = status(true, smbDestination());
    state.busy = true;
    actions.apply(state);
    window.render(state, Instant::now());
    QVERIFY(!window.progressRow()->isHidden());
    QCOMPARE(window.progressLabel()->text(), QStringLiteral("Checking Downloads…"));
    QCOMPARE(window.progressBar()->maximum(), 0);  // indeterminate
    for (const char* text : {"Refresh", "Timing…", "Move Now…"})
      QVERIFY2(!button(window, text)->isEnabled(), text);
    QVERIFY(button(window, "Copy Log")->isEnabled());
    QVERIFY(window.findChild<QCheckBox*>()->isEnabled());
    state.busy = false;
    actions.apply(state);
    window.render(state, Instant::now());
    for (const char* text : {"Refresh", "Timing…", "Move Now…"})
      QVERIFY2(button(window, text)->isEnabled(), text);
    QVERIFY(window.progressRow()->isHidden());
  }

  void copyingShowsTheItemAndItsBytes() {
    Actions actions;
    ActivityWindow window(actions);
    const Instant now = Instant::now();
    ViewState state;
    state.status = status(true, smbDestination(), 5);
    state.statusMessage = QStringLiteral("Transferring Downloads…");
    state.indicator = TransferIndicator::transferring;
    state.busy = state.copying = true;
    state.progress =
        TransferProgress{"movie.mkv", 1'200'000'000, 4'000'000'000, TransferStage::copying};
    state.lastResult = QStringLiteral("1 moved · 0 waiting · 0 need attention · 2.1 GB cleared");
    state.items = {
        item("movie.mkv", ItemState::Kind::inTransfer, {}, "copying"),
        item("report.pdf", ItemState::Kind::waiting, Instant{now.sinceReference + 42 * 60}),
        item("setup.part", ItemState::Kind::unfinished),
        item("old.iso", ItemState::Kind::refused, {}, "old.iso is open in another application.")};
    actions.apply(state);
    window.render(state, now);
    QCOMPARE(window.progressLabel()->text(),
             QStringLiteral("Copying, verifying and freeing local space…"));
    QCOMPARE(window.progressDetailLabel()->text(),
             QStringLiteral("Copying movie.mkv · 1.2 of 4.0 GB"));
    QCOMPARE(window.progressBar()->value(), 300);
    QCOMPARE(window.indicatorLabel()->accessibleName(),
             QStringLiteral("Indicator: transferring, green arrow"));
    QStringList rows;
    for (int i = 0; i < window.itemList()->count(); ++i) {
      rows << window.itemList()->item(i)->text();
      QCOMPARE(window.itemList()->item(i)->data(Qt::AccessibleTextRole).toString(), rows.last());
    }
    QCOMPARE(rows,
             (QStringList{"movie.mkv · copying 1.2 of 4.0 GB", "report.pdf · moves in 42 min",
                          "setup.part · downloading",
                          "old.iso · needs attention: old.iso is open in another application."}));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    test::saveScreenshot(window, QStringLiteral("activity-copying"));
  }

  void connectedIdle() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    state.status = status(true, smbDestination(), 0, 0);
    state.statusMessage = QStringLiteral("NAS connected. Downloads is up to date.");
    state.indicator = TransferIndicator::connected;
    state.lastResult = QStringLiteral("0 moved · 0 waiting · 0 need attention");
    for (int i = 0; i < 40; ++i)
      state.activity << QStringLiteral(
                            "10:%1:00  Moved file%1.bin → /run/user/1000/gvfs/x/file%1.bin. NAS "
                            "copy verified; local copy removed.")
                            .arg(i, 2, 10, QLatin1Char('0'));
    actions.apply(state);
    window.render(state, Instant::now());
    QCOMPARE(window.itemList()->item(0)->text(), QStringLiteral("Nothing in Downloads."));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    test::saveScreenshot(window, QStringLiteral("activity-connected"));
  }
};

QTEST_MAIN(ActivityWindowTest)
#include "activity_window_test.moc"
