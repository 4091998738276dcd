// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/update_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/update/app_updater.h"

namespace larkferry::ui {

using UpdatePhase = UpdateStatus::Phase;

UpdateWindow::UpdateWindow(AppUpdater& updater, QWidget* parent)
    : QWidget(parent, Qt::Window),
      updater_(updater),
      status_(new QLabel(this)),
      progress_(new QProgressBar(this)),
      install_(new QPushButton(QStringLiteral("Install and Relaunch"), this)),
      later_(new QPushButton(QStringLiteral("Later"), this)),
      close_(new QPushButton(QStringLiteral("Close"), this)) {
  setObjectName(QStringLiteral("updateWindow"));
  setWindowTitle(QStringLiteral("Larkferry Updates"));
  setMinimumWidth(420);
  status_->setObjectName(QStringLiteral("updateStatus"));
  status_->setWordWrap(true);
  status_->setTextFormat(Qt::PlainText);
  progress_->setRange(0, 100);
  install_->setDefault(true);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(later_);
  buttons->addWidget(install_);
  buttons->addWidget(close_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(progress_);
  layout->addStretch();
  layout->addLayout(buttons);

  connect(install_, &QPushButton::clicked, this, [this] { updater_.installNow(); });
  connect(later_, &QPushButton::clicked, this, [this] {
    updater_.later();
    hide();
  });
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  connect(&updater_, &AppUpdater::statusChanged, this, [this] {
    render();
    // The question is never left unseen in a closed window.
    if (asking())
      bringToFront();
  });
  render();
}

void UpdateWindow::checkNow() {
  if (updater_.canCheck())
    updater_.check();
  render();
  bringToFront();
}

bool UpdateWindow::asking() const {
  return updater_.status().phase == UpdatePhase::readyToInstall;
}

void UpdateWindow::render() {
  const UpdateStatus status = updater_.status();
  status_->setText(status.text.isEmpty() ? QStringLiteral("No check for updates has run yet.")
                                         : status.text);
  progress_->setVisible(status.phase == UpdatePhase::checking ||
                        status.phase == UpdatePhase::downloading ||
                        status.phase == UpdatePhase::installing);
  if (status.phase == UpdatePhase::downloading && status.percent >= 0) {
    progress_->setRange(0, 100);
    progress_->setValue(status.percent);
  } else {
    progress_->setRange(0, 0);  // busy, with no measure of how far
  }
  install_->setVisible(asking());
  later_->setVisible(asking());
  close_->setVisible(!asking());
}

void UpdateWindow::bringToFront() {
  show();
  raise();
  activateWindow();
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
  // Closing the question is its "Later".
  if (asking())
    updater_.later();
  QWidget::closeEvent(event);
}

}  // namespace larkferry::ui
