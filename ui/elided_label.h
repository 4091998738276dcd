// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A one-line label for a long text whose two ends both matter, such as a
// place on a share ("smb://nas/media/…/Downloads"): what does not fit its
// width is left out in the middle, with "…" in its place. The whole text is
// its tooltip and its accessible description.

#include <QLabel>

namespace larkferry::ui {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }

  // Any width: the text gives way.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void elide();

  QString full_;
};

}  // namespace larkferry::ui
