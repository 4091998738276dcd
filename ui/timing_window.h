// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The transfer timing window: three texts the user edits, parsed only on Save.
// A new window with a new draft each time it is opened; closing it without
// saving discards the draft.

#include <QLocale>
#include <QString>
#include <QWidget>
#include <optional>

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

class TimingWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 320;

  // `rateLimit` in MB/s, 0 for none.
  TimingWindow(double waitMinutes, double checkSeconds, double rateLimit = 0,
               QWidget* parent = nullptr);

  TimingDraft draft() const;
  QLineEdit* waitField() const { return wait_; }
  QLineEdit* intervalField() const { return interval_; }
  QLineEdit* rateLimitField() const { return rateLimit_; }
  QPushButton* saveButton() const { return save_; }

 signals:
  // Save with the numbers (`rateLimit` 0 for none); the receiver validates,
  // stores and closes.
  void saveRequested(double waitMinutes, double checkSeconds, double rateLimit);

 private:
  void onSave();

  QLineEdit* wait_;
  QLineEdit* interval_;
  QLineEdit* rateLimit_;
  QPushButton* save_;
};

}  // namespace larkferry::ui
