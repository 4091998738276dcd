// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/timing_window.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QValidator>
#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "ui/view_state.h"

namespace larkferry::ui {
namespace {

// Unicode space separators (category Zs) and the tab; not line breaks.
bool trimmable(QChar c) {
  return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// strtod in the C locale, whatever LC_NUMERIC the application runs with.
std::optional<double> parseC(const QByteArray& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (text.isEmpty())
    return std::nullopt;
  // strtod would skip leading white space of its own; none may be left.
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)))
      return std::nullopt;
  }
  char* end = nullptr;
  const double value = strtod_l(text.constData(), &end, cLocale);
  if (end != text.constData() + text.size())
    return std::nullopt;
  return value;
}

// Keeps a field to what a number in range can be typed as: digits, the
// decimal separators and spaces around them; Acceptable only for a number in
// [minimum, maximum].
enum class Empty { refused, none };

class TimingValidator : public QValidator {
 public:
  // `empty`: whether an empty text (spaces alone included) is Acceptable, as
  // "none".
  TimingValidator(double minimum, double maximum, QObject* parent, Empty empty = Empty::refused)
      : QValidator(parent), minimum_(minimum), maximum_(maximum), empty_(empty) {}

  State validate(QString& input, int&) const override {
    const QString separator = locale().decimalPoint();
    for (QChar c : input) {
      if (!c.isDigit() && c != QLatin1Char('.') && !separator.contains(c) && !trimmable(c))
        return Invalid;
    }
    if (empty_ == Empty::none && input.trimmed().isEmpty())
      return Acceptable;
    const std::optional<double> value = parseTimingText(input, locale());
    return value && *value >= minimum_ && *value <= maximum_ ? Acceptable : Intermediate;
  }

 private:
  double minimum_;
  double maximum_;
  Empty empty_;
};

}  // namespace

TimingDraft TimingDraft::from(double waitMinutes, double checkSeconds, double rateLimit) {
  return TimingDraft{formatG(waitMinutes), formatG(checkSeconds),
                     rateLimit > 0 ? formatG(rateLimit) : QString()};
}

std::optional<double> parseTimingText(const QString& text, const QLocale& locale) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && trimmable(text[begin]))
    ++begin;
  while (end > begin && trimmable(text[end - 1]))
    --end;
  QString trimmed = text.mid(begin, end - begin);
  QString separator = locale.decimalPoint();
  if (separator.isEmpty())
    separator = QStringLiteral(".");
  trimmed.replace(separator, QStringLiteral("."));
  // Anything beyond ASCII (a non-breaking grouping space, say) is not part of
  // the C grammar.
  for (QChar c : trimmed) {
    if (c.unicode() > 0x7f)
      return std::nullopt;
  }
  return parseC(trimmed.toLatin1());
}

TimingWindow::TimingWindow(double waitMinutes, double checkSeconds, double rateLimit,
                           QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint) {
  setObjectName(QStringLiteral("timingWindow"));
  setWindowTitle(QStringLiteral("Larkferry — Transfer Timing"));
  setAccessibleName(windowTitle());
  setAttribute(Qt::WA_DeleteOnClose);
  resize(kWidth, kHeight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(14);

  auto* title = new QLabel(QStringLiteral("Transfer Timing"), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.45);
  big.setBold(true);
  title->setFont(big);
  layout->addWidget(title);

  const TimingDraft draft = TimingDraft::from(waitMinutes, checkSeconds, rateLimit);
  const auto row = [&](const QString& text, const QString& placeholder, const QString& unit,
                       const QString& value, const char* objectName, double minimum, double maximum,
                       Empty empty = Empty::refused) {
    auto* line = new QHBoxLayout;
    auto* name = new QLabel(text, this);
    line->addWidget(name);
    line->addStretch(1);
    auto* field = new QLineEdit(value, this);
    field->setObjectName(QLatin1String(objectName));
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(text);
    field->setFixedWidth(80);
    field->setValidator(new TimingValidator(minimum, maximum, field, empty));
    name->setBuddy(field);
    line->addWidget(field);
    line->addWidget(new QLabel(unit, this));
    layout->addLayout(line);
    return field;
  };
  wait_ = row(QStringLiteral("Wait before automatic transfer"), QStringLiteral("Minutes"),
              QStringLiteral("minutes"), draft.wait, "waitField", 0, kMaximumWaitMinutes);
  interval_ = row(QStringLiteral("Check Downloads every"), QStringLiteral("Seconds"),
                  QStringLiteral("seconds"), draft.interval, "intervalField", kMinimumCheckSeconds,
                  kMaximumCheckSeconds);
  rateLimit_ =
      row(QStringLiteral("Limit transfers to"), QStringLiteral("None"), QStringLiteral("MB/s"),
          draft.rateLimit, "rateLimitField", 0, setting::rateLimit.maximum, Empty::none);

  // Shown while a field holds no number in range; Save waits for one.
  range_ = new QLabel(kRangeText, this);
  range_->setObjectName(QStringLiteral("rangeLabel"));
  range_->setWordWrap(true);
  range_->setAccessibleName(kRangeText);
  range_->hide();
  layout->addWidget(range_);

  auto* hint = new QLabel(QStringLiteral("The wait restarts when an item changes. Open items and "
                                         "unfinished downloads always stay local. Move Now skips "
                                         "the wait. Leave the limit empty for none."),
                          this);
  hint->setWordWrap(true);
  QFont small = hint->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  hint->setFont(small);
  hint->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(hint);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(cancel_);
  // Escape discards the draft, as in a dialog.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  save_ = new QPushButton(QStringLiteral("Save"), this);
  save_->setObjectName(QStringLiteral("saveButton"));
  save_->setDefault(true);
  save_->setAutoDefault(true);
  connect(save_, &QPushButton::clicked, this, &TimingWindow::onSave);
  // Return in either field presses Save, as the default button of a dialog.
  connect(wait_, &QLineEdit::returnPressed, save_, &QPushButton::click);
  connect(interval_, &QLineEdit::returnPressed, save_, &QPushButton::click);
  connect(rateLimit_, &QLineEdit::returnPressed, save_, &QPushButton::click);
  buttons->addWidget(save_);
  layout->addLayout(buttons);

  connect(wait_, &QLineEdit::textChanged, this, &TimingWindow::checkInput);
  connect(interval_, &QLineEdit::textChanged, this, &TimingWindow::checkInput);
  connect(rateLimit_, &QLineEdit::textChanged, this, &TimingWindow::checkInput);
  checkInput();
}

void TimingWindow::checkInput() {
  const bool acceptable = wait_->hasAcceptableInput() && interval_->hasAcceptableInput() &&
                          rateLimit_->hasAcceptableInput();
  save_->setEnabled(acceptable);
  range_->setVisible(!acceptable);
}

TimingDraft TimingWindow::draft() const {
  return TimingDraft{wait_->text(), interval_->text(), rateLimit_->text()};
}

void TimingWindow::onSave() {
  // The validators let Save be pressed only with numbers in range.
  const std::optional<double> wait = parseTimingText(wait_->text());
  const std::optional<double> interval = parseTimingText(interval_->text());
  // An empty limit (spaces alone included) is none.
  const bool noLimit = rateLimit_->text().trimmed().isEmpty();
  const std::optional<double> limit = noLimit ? 0.0 : parseTimingText(rateLimit_->text());
  if (!wait || !interval || !limit || !save_->isEnabled())
    return;
  emit saveRequested(*wait, *interval, *limit);
}

}  // namespace larkferry::ui
