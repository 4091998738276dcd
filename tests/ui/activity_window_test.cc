// SPDX-License-Identifier: GPL-3.0-or-later
// The activity window rendered for a table of states: every line, the
// progress row, the item list and the log; and what it looks like.

#include "ui/activity_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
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
    // Compares action pointers: the menu must hold the very action owned by `actions`, not another
    // one with the same text.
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
    // Where the window asks for a NAS folder, it offers the button for it.
    QVERIFY(!window.chooseButton()->isHidden());
    QCOMPARE(window.chooseButton()->text(), QStringLiteral("Choose NAS Folder…"));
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
    // The place as people know it, not the GVFS folder.
    QCOMPARE(window.folderLabel()->text(), QStringLiteral("smb://nas/media/Downloads"));
    QVERIFY(window.chooseButton()->isHidden());
    QCOMPARE(window.indicatorLabel()->accessibleName(),
             QStringLiteral("Indicator: disconnected, red drive with a cross"));
    QCOMPARE(window.logArea()->toPlainText(),
             QStringLiteral("10:00:01  Local Downloads stays on this computer.\n\n"
                            "10:05:00  NAS destination: /run/user/1000/gvfs/x"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    test::saveScreenshot(window, QStringLiteral("activity-disconnected"));
  }

  // Renders the same window twice, busy and then idle, to show that the buttons are released again
  // and do not just start out enabled.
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
    // Being busy locks only the three buttons above; copying the log and the checkbox stay usable.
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

  // A long place in a narrow window: both ends stay, the middle gives way to
  // "…"; the whole place is the tooltip and the accessible description. In a
  // wide window it is whole.
  void narrowWindowElidesThePlaceInTheMiddle() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    NASDestination deep = smbDestination();
    deep.path += "/Family Archive/2026/Holidays in the Mountains/Unsorted Downloads";
    state.status = status(true, deep);
    actions.apply(state);
    window.render(state, Instant::now());
    const QString place = QStringLiteral(
        "smb://nas/media/Downloads/Family Archive/2026/Holidays in the Mountains/Unsorted "
        "Downloads");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.resize(window.minimumSizeHint().width(), window.height());
    QTRY_VERIFY(window.folderLabel()->text().contains(QStringLiteral("…")));
    const QString shown = window.folderLabel()->text();
    QVERIFY2(shown.startsWith(QStringLiteral("smb://nas/")), qPrintable(shown));
    QVERIFY2(shown.endsWith(QStringLiteral("Downloads")), qPrintable(shown));
    QVERIFY(shown.size() < place.size());
    QCOMPARE(window.folderLabel()->fullText(), place);
    QCOMPARE(window.folderLabel()->toolTip(), place);
    QCOMPARE(window.folderLabel()->accessibleDescription(), place);
    QCOMPARE(window.folderLabel()->accessibleName(), shown);
    test::saveScreenshot(window, QStringLiteral("activity-narrow"));
    window.resize(1600, window.height());
    QTRY_COMPARE(window.folderLabel()->text(), place);
  }

  // At its smallest the window still shows lines enough of the log to read,
  // even while a transfer's progress row is shown, and it still fits a
  // 1366×768 laptop screen at 125 % (1093×614 logical, less a panel).
  void smallestWindowKeepsTheLogReadable() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    state.status = status(true, smbDestination(), 2, 0);
    state.progress = TransferProgress{"movie.mkv", 1, 2, TransferStage::copying};
    state.busy = state.copying = true;  // the progress row too
    window.render(state, Instant::now());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.resize(1, 1);
    QTRY_COMPARE(window.size(), window.minimumSize().expandedTo(window.minimumSizeHint()));
    QApplication::processEvents();
    const int lineHeight = QFontMetrics(window.logArea()->font()).lineSpacing();
    QVERIFY2(window.logArea()->viewport()->height() >= ActivityWindow::kLogLines * lineHeight,
             qPrintable(QString::number(window.logArea()->viewport()->height())));
    test::saveScreenshot(window, QStringLiteral("activity-smallest"));
    QVERIFY2(window.height() <= 570 && window.width() <= 1000,
             qPrintable(QStringLiteral("%1×%2").arg(window.width()).arg(window.height())));
  }

  // Opened, the log shows its newest line, however long it is.
  void logOpensAtTheNewestLine() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    state.status = status(true, smbDestination());
    for (int i = 0; i < 60; ++i)
      state.activity << QStringLiteral("10:%1:00  line %1").arg(i, 2, 10, QLatin1Char('0'));
    window.render(state, Instant::now());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QScrollBar* scroll = window.logArea()->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    QTRY_COMPARE(scroll->value(), scroll->maximum());
    // Read back, closed and opened again: the newest line once more.
    scroll->setValue(0);
    window.hide();
    window.show();
    QTRY_COMPARE(scroll->value(), scroll->maximum());
  }

  // Tab reaches every list: the items in Downloads and the log.
  void everyListIsInTheTabOrder() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    state.status = status(true, smbDestination());
    state.items = {item("report.pdf", ItemState::Kind::ready)};
    actions.apply(state);
    window.render(state, Instant::now());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QSet<QWidget*> reached;
    for (int i = 0; i < 20; ++i) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window,
                      Qt::Key_Tab);
      reached.insert(QApplication::focusWidget());
    }
    QVERIFY(reached.contains(window.itemList()));
    QVERIFY(reached.contains(window.logArea()));
  }

  // The button where the window asks for a NAS folder chooses one.
  void chooseButtonChoosesTheFolder() {
    Actions actions;
    ActivityWindow window(actions);
    ViewState state;
    state.status = status(false, std::nullopt, 1, 0);
    actions.apply(state);
    window.render(state, Instant::now());
    QVERIFY(!window.chooseButton()->isHidden());
    QSignalSpy chosen(actions.chooseFolder, &QAction::triggered);
    window.chooseButton()->click();
    QCOMPARE(chosen.count(), 1);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    test::saveScreenshot(window, QStringLiteral("activity-first-run"));
    state.status = status(true, smbDestination());
    window.render(state, Instant::now());
    QVERIFY(window.chooseButton()->isHidden());
  }
};

// The class is declared in a source file and has Q_OBJECT, so the generated moc code is included
// below, after the full class definition it depends on.
QTEST_MAIN(ActivityWindowTest)
#include "activity_window_test.moc"
