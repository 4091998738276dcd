// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <algorithm>

namespace larkferry::ui {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == full_)
    return;
  full_ = text;
  setToolTip(text);
  setAccessibleDescription(text);
  elide();
  updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ElidedLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  return QSize(
      fontMetrics().horizontalAdvance(full_) + margins.left() + margins.right() + 2 * margin(),
      QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
    elide();
}

void ElidedLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  elide();
}

// Until it is shown the label has no width of its own yet: the text stays whole.
void ElidedLabel::elide() {
  const int room = contentsRect().width() - 2 * margin();
  const QString shown =
      isVisible() ? fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(room, 0)) : full_;
  if (shown != text()) {
    setText(shown);
    setAccessibleName(shown);
  }
}

}  // namespace larkferry::ui
