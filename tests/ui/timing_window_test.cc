// SPDX-License-Identifier: GPL-3.0-or-later
// The timing window: its draft, the parsing of its two texts, and Save.

#include "ui/timing_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "ui/ui_test_support.h"

using namespace larkferry::ui;

class TimingWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void parsing_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<double>("value");
    QTest::newRow("plain") << "C"
                           << "60" << true << 60.0;
    QTest::newRow("spaces around") << "C"
                                   << "  30  " << true << 30.0;
    QTest::newRow("tab and no-break space") << "C"
                                            << "\t30\u00a0" << true << 30.0;
    QTest::newRow("line break is not trimmed") << "C"
                                               << "30\n"
                                               << false << 0.0;
    QTest::newRow("space inside") << "C"
                                  << "3 0" << false << 0.0;
    QTest::newRow("empty") << "C"
                           << "" << false << 0.0;
    QTest::newRow("only spaces") << "C"
                                 << "   " << false << 0.0;
    QTest::newRow("unit") << "C"
                          << "30 min" << false << 0.0;
    QTest::newRow("letter") << "C"
                            << "abc" << false << 0.0;
    QTest::newRow("point decimal") << "C"
                                   << "0.5" << true << 0.5;
    QTest::newRow("1,000 in a point locale") << "en_US"
                                             << "1,000" << false << 0.0;
    QTest::newRow("1,5 in a point locale") << "en_US"
                                           << "1,5" << false << 0.0;
    QTest::newRow("1,5 in a comma locale") << "de_DE"
                                           << "1,5" << true << 1.5;
    QTest::newRow("1.5 in a comma locale") << "de_DE"
                                           << "1.5" << true << 1.5;
    QTest::newRow("comma locale, spaces") << "fr_FR"
                                          << " 0,25 " << true << 0.25;
    QTest::newRow("0") << "C"
                       << "0" << true << 0.0;
    QTest::newRow("10080") << "C"
                           << "10080" << true << 10080.0;
    QTest::newRow("10,080 grouped") << "en_US"
                                    << "10,080" << false << 0.0;
    QTest::newRow("negative") << "C"
                              << "-1" << true << -1.0;
    QTest::newRow("exponent") << "C"
                              << "1e3" << true << 1000.0;
  }
  void parsing() {
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(bool, parses);
    QFETCH(double, value);
    const std::optional<double> parsed = parseTimingText(text, QLocale(locale));
    QCOMPARE(parsed.has_value(), parses);
    if (parses)
      QCOMPARE(*parsed, value);
  }

  // Infinite and not-a-number texts parse; the range check refuses them.
  void infinityParses() {
    QVERIFY(std::isinf(*parseTimingText("inf", QLocale::c())));
    // isnan() is needed because a NaN is not equal to anything, itself included.
    QVERIFY(std::isnan(*parseTimingText("nan", QLocale::c())));
  }

  void draft_data() {
    QTest::addColumn<double>("wait");
    QTest::addColumn<double>("interval");
    QTest::addColumn<QString>("waitText");
    QTest::addColumn<QString>("intervalText");
    QTest::newRow("defaults") << 60.0 << 15.0 << "60"
                              << "15";
    QTest::newRow("half") << 0.5 << 5.0 << "0.5"
                          << "5";
    QTest::newRow("quarter") << 0.25 << 3600.0 << "0.25"
                             << "3600";
    QTest::newRow("week") << 10080.0 << 15.0 << "10080"
                          << "15";
  }
  void draft() {
    QFETCH(double, wait);
    QFETCH(double, interval);
    QFETCH(QString, waitText);
    QFETCH(QString, intervalText);
    const TimingDraft d = TimingDraft::from(wait, interval);
    QCOMPARE(d.wait, waitText);
    QCOMPARE(d.interval, intervalText);
    TimingWindow window(wait, interval);
    QCOMPARE(window.waitField()->text(), waitText);
    QCOMPARE(window.intervalField()->text(), intervalText);
  }

  void windowShape() {
    TimingWindow window(60, 15);
    QCOMPARE(window.windowTitle(), QStringLiteral("Larkferry — Transfer Timing"));
    QCOMPARE(window.size(), QSize(480, 340));
    QVERIFY(window.saveButton()->isDefault());
    QCOMPARE(window.waitField()->placeholderText(), QStringLiteral("Minutes"));
    QCOMPARE(window.intervalField()->placeholderText(), QStringLiteral("Seconds"));
    QCOMPARE(window.waitField()->accessibleName(),
             QStringLiteral("Wait before automatic transfer"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    larkferry::test::saveScreenshot(window, QStringLiteral("timing-window"));
  }

  void saveWithNumbers() {
    TimingWindow window(60, 15);
    QSignalSpy saved(&window, &TimingWindow::saveRequested);
    window.waitField()->setText(QStringLiteral(" 30 "));
    window.intervalField()->setText(QStringLiteral("10"));
    window.saveButton()->click();
    QCOMPARE(saved.count(), 1);
    QCOMPARE(saved[0][0].toDouble(), 30.0);
    QCOMPARE(saved[0][1].toDouble(), 10.0);
    QCOMPARE(saved[0][2].toDouble(), 0.0);  // no limit
  }

  // The rate limit: none is an empty field (and shown as one), a number is
  // taken in the locale's form, anything else leaves Save waiting.
  void rateLimitField_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("saves");
    QTest::addColumn<double>("limit");
    QTest::newRow("empty: none") << "" << true << 0.0;
    QTest::newRow("spaces: none") << "  " << true << 0.0;
    QTest::newRow("a number") << " 20 " << true << 20.0;
    QTest::newRow("a fraction") << "2.5" << true << 2.5;
    QTest::newRow("with its unit") << "20 MB/s" << false << 0.0;
    QTest::newRow("letters") << "fast" << false << 0.0;
  }
  void rateLimitField() {
    QFETCH(QString, typed);
    QFETCH(bool, saves);
    QFETCH(double, limit);
    TimingWindow none(60, 15, 0);
    QCOMPARE(none.rateLimitField()->text(), QString());
    QCOMPARE(none.rateLimitField()->placeholderText(), QStringLiteral("None"));
    QCOMPARE(none.rateLimitField()->accessibleName(), QStringLiteral("Limit transfers to"));
    TimingWindow window(60, 15, 12.5);
    QCOMPARE(window.rateLimitField()->text(), QStringLiteral("12.5"));
    QSignalSpy saved(&window, &TimingWindow::saveRequested);
    window.rateLimitField()->setText(typed);
    QCOMPARE(window.saveButton()->isEnabled(), saves);
    QCOMPARE(window.rangeLabel()->isHidden(), saves);
    window.saveButton()->click();
    QCOMPARE(saved.count(), saves ? 1 : 0);
    if (saves)
      QCOMPARE(saved[0][2].toDouble(), limit);
  }

  // Return in a field presses Save.
  void returnSaves() {
    TimingWindow window(60, 15);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy saved(&window, &TimingWindow::saveRequested);
    // The window was shown first so that the key press travels through a live window. The fields
    // still hold 60 and 15, so Save has valid numbers.
    QTest::keyClick(window.intervalField(), Qt::Key_Return);
    QCOMPARE(saved.count(), 1);
  }

  // Each field takes only what a number can be typed as; Save waits for two
  // numbers in range, and the window says the ranges meanwhile.
  void onlyNumbersInRangeSave_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("saves");
    QTest::newRow("a wait") << "wait"
                            << "30"
                            << "30" << true;
    QTest::newRow("a half minute") << "wait"
                                   << "0.5"
                                   << "0.5" << true;
    QTest::newRow("no wait") << "wait"
                             << "0"
                             << "0" << true;
    QTest::newRow("a week") << "wait"
                            << "10080"
                            << "10080" << true;
    QTest::newRow("past a week") << "wait"
                                 << "10081"
                                 << "10081" << false;
    QTest::newRow("letters are not taken") << "wait"
                                           << "3o"
                                           << "3" << true;
    QTest::newRow("a unit is not taken") << "wait"
                                         << "30 min"
                                         << "30 " << true;
    QTest::newRow("a sign is not taken") << "wait"
                                         << "-1"
                                         << "1" << true;
    QTest::newRow("empty") << "wait"
                           << ""
                           << "" << false;
    QTest::newRow("grouping is not taken") << "wait"
                                           << "1,000"
                                           << "1000" << true;
    QTest::newRow("checks every 5 s") << "interval"
                                      << "5"
                                      << "5" << true;
    QTest::newRow("checks too often") << "interval"
                                      << "4"
                                      << "4" << false;
    QTest::newRow("checks hourly") << "interval"
                                   << "3600"
                                   << "3600" << true;
    QTest::newRow("checks too rarely") << "interval"
                                       << "3601"
                                       << "3601" << false;
  }
  void onlyNumbersInRangeSave() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QFETCH(bool, saves);
    QLocale::setDefault(QLocale::c());
    TimingWindow window(60, 15);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.saveButton()->isEnabled());
    QVERIFY(window.rangeLabel()->isHidden());
    QLineEdit* edit = field == "wait"       ? window.waitField()
                      : field == "interval" ? window.intervalField()
                                            : window.rateLimitField();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), kept);
    QCOMPARE(window.saveButton()->isEnabled(), saves);
    QCOMPARE(window.rangeLabel()->isHidden(), saves);
    QSignalSpy saved(&window, &TimingWindow::saveRequested);
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(saved.count(), saves ? 1 : 0);
    if (!saves) {
      QCOMPARE(window.rangeLabel()->text(),
               QStringLiteral("The wait can be 0 to 10,080 minutes. The check interval can be 5 "
                              "to 3,600 seconds. The rate limit can be 0 (none) to 100,000 "
                              "MB/s."));
      larkferry::test::saveScreenshot(window, QStringLiteral("timing-out-of-range"));
    }
  }

  // Cancel and Escape close the window and save nothing.
  void cancelAndEscapeDiscard_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Escape") << true;
  }
  void cancelAndEscapeDiscard() {
    QFETCH(bool, escape);
    auto* window = new TimingWindow(60, 15);
    QPointer<TimingWindow> alive(window);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QSignalSpy saved(window, &TimingWindow::saveRequested);
    window->waitField()->setFocus();
    window->waitField()->setText(QStringLiteral("30"));
    QCOMPARE(window->cancelButton()->text(), QStringLiteral("Cancel"));
    if (escape)
      QTest::keyClick(window->waitField(), Qt::Key_Escape);
    else
      window->cancelButton()->click();
    QTRY_VERIFY(!alive);  // closed and deleted
    QCOMPARE(saved.count(), 0);
  }
};

// Provides a QApplication, which widgets need; the guiless variant would not do.
QTEST_MAIN(TimingWindowTest)
#include "timing_window_test.moc"
