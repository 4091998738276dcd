// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The transfer timing window: three texts the user edits, each kept to what a
// number can be typed as, Save enabled only while each is a number in range
// (the rate limit may be left empty for none). A new window with a new draft
// each time it is opened; Cancel, Escape or closing it without saving
// discards the draft.

#include <QLocale>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace larkferry::ui {

// The window's editable texts.
struct TimingDraft {
  QString wait;       // minutes
  QString interval;   // seconds
  QString rateLimit;  // MB/s; empty for none

  // The numbers as "%g" texts: 60 → "60", 0.5 → "0.5"; no rate limit (0) as
  // an empty text.
  static TimingDraft from(double waitMinutes, double checkSeconds, double rateLimit = 0);
};

// One field's number: spaces and tabs around it trimmed (line breaks are
// not), the locale's decimal separator read as a point, and then the whole
// text a number in the C grammar. Nothing for an empty text, a unit, a letter
// or a digit-grouping mark.
std::optional<double> parseTimingText(const QString& text, const QLocale& locale = QLocale());

// The ranges, as the window shows them while a field is out of them.
inline const QString kRangeText = QStringLiteral(
    "The wait can be 0 to 10,080 minutes. The check interval can be 5 to 3,600 seconds. The rate "
    "limit can be 0 (none) to 100,000 MB/s.");

class TimingWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 340;

  // `rateLimit` in MB/s, 0 for none.
  TimingWindow(double waitMinutes, double checkSeconds, double rateLimit = 0,
               QWidget* parent = nullptr);

  TimingDraft draft() const;
  QLineEdit* waitField() const { return wait_; }
  QLineEdit* intervalField() const { return interval_; }
  QLineEdit* rateLimitField() const { return rateLimit_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }
  // Shown while a field holds no number in range.
  QLabel* rangeLabel() const { return range_; }

 signals:
  // Save with the numbers (`rateLimit` 0 for none); the receiver validates,
  // stores and closes.
  void saveRequested(double waitMinutes, double checkSeconds, double rateLimit);

 private:
  void onSave();
  void checkInput();

  QLineEdit* wait_;
  QLineEdit* interval_;
  QLineEdit* rateLimit_;
  QPushButton* save_;
  QPushButton* cancel_;
  QLabel* range_;
};

}  // namespace larkferry::ui
