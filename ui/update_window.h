// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The window of "Check for Updates…". The check brings it to the front, and
// it shows what the updater does: checking, up to date, the download with its
// percent, the sentence of a failure. A release downloaded and verified asks
// before anything is installed, "Install and Relaunch" or "Later"; the
// question brings the window to the front even after it was closed, and
// closing the window while it asks answers "Later". Main thread only.

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace larkferry {
class AppUpdater;
}

namespace larkferry::ui {

class UpdateWindow : public QWidget {
  Q_OBJECT

 public:
  explicit UpdateWindow(AppUpdater& updater, QWidget* parent = nullptr);

  // "Check for Updates…": the window in front, and a check if one can start.
  void checkNow();

  QLabel* statusLabel() const { return status_; }
  QProgressBar* progressBar() const { return progress_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* laterButton() const { return later_; }
  QPushButton* closeButton() const { return close_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void render();
  void bringToFront();
  bool asking() const;

  AppUpdater& updater_;
  QLabel* status_;
  QProgressBar* progress_;
  QPushButton* install_;
  QPushButton* later_;
  QPushButton* close_;
};

}  // namespace larkferry::ui
