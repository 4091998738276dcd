// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/timing_window.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "ui/dialogs.h"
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
  setFixedSize(kWidth, kHeight);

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
                       const QString& value, const char* objectName) {
    auto* line = new QHBoxLayout;
    auto* name = new QLabel(text, this);
    line->addWidget(name);
    line->addStretch(1);
    auto* field = new QLineEdit(value, this);
    field->setObjectName(QLatin1String(objectName));
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(text);
    field->setFixedWidth(80);
    name->setBuddy(field);
    line->addWidget(field);
    line->addWidget(new QLabel(unit, this));
    layout->addLayout(line);
    return field;
  };
  wait_ = row(QStringLiteral("Wait before automatic transfer"), QStringLiteral("Minutes"),
              QStringLiteral("minutes"), draft.wait, "waitField");
  interval_ = row(QStringLiteral("Check Downloads every"), QStringLiteral("Seconds"),
                  QStringLiteral("seconds"), draft.interval, "intervalField");
  rateLimit_ = row(QStringLiteral("Limit transfers to"), QStringLiteral("None"),
                   QStringLiteral("MB/s"), draft.rateLimit, "rateLimitField");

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
}

TimingDraft TimingWindow::draft() const {
  return TimingDraft{wait_->text(), interval_->text(), rateLimit_->text()};
}

void TimingWindow::onSave() {
  const std::optional<double> wait = parseTimingText(wait_->text());
  const std::optional<double> interval = wait ? parseTimingText(interval_->text()) : std::nullopt;
  if (!wait || !interval) {
    MessageBox::alert(QStringLiteral("Check these times"),
                      QStringLiteral("Enter a number of minutes and a number of seconds."));
    return;
  }
  // An empty limit (spaces alone included) is none.
  const bool noLimit = rateLimit_->text().trimmed().isEmpty();
  const std::optional<double> limit = noLimit ? 0.0 : parseTimingText(rateLimit_->text());
  if (!limit) {
    MessageBox::alert(QStringLiteral("Check the rate limit"),
                      QStringLiteral("Enter a number of MB/s, or leave the limit empty for none."));
    return;
  }
  emit saveRequested(*wait, *interval, *limit);
}

}  // namespace larkferry::ui
