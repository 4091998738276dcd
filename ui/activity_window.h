// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The activity window: the status the menu shows, the counts, the NAS folder,
// the timing, the item in hand with its bytes, every item of Downloads with
// what happens to it, the last result and the log; and the same commands as
// the menu. One window for the application's life; closing it hides it.

#include <QWidget>

#include "ui/actions.h"
#include "ui/elided_label.h"
#include "ui/view_state.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace larkferry::ui {

class ActivityWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 740;
  static constexpr int kHeight = 570;
  // The lines of the log in view at the smallest size.
  static constexpr int kLogLines = 8;

  explicit ActivityWindow(Actions& actions, QWidget* parent = nullptr);

  // Shows every line for `state`; `now` dates the items' countdowns.
  void render(const ViewState& state, Instant now);

  QLabel* indicatorLabel() const { return indicator_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* countsLabel() const { return counts_; }
  ElidedLabel* folderLabel() const { return folder_; }
  // Shown while no NAS folder is chosen.
  QPushButton* chooseButton() const { return choose_; }
  QLabel* timingLabel() const { return timing_; }
  QWidget* progressRow() const { return progressRow_; }
  QLabel* progressLabel() const { return progressText_; }
  QLabel* progressDetailLabel() const { return progressDetail_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* lastResultLabel() const { return lastResult_; }
  QListWidget* itemList() const { return items_; }
  QPlainTextEdit* logArea() const { return log_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scrollLogToEnd();

  QLabel* indicator_;
  QLabel* status_;
  QLabel* counts_;
  ElidedLabel* folder_;
  QPushButton* choose_;
  QLabel* timing_;
  QWidget* progressRow_;
  QLabel* progressText_;
  QLabel* progressDetail_;
  QProgressBar* progressBar_;
  QLabel* lastResult_;
  QListWidget* items_;
  QPlainTextEdit* log_;
  int indicatorState_ = -1;
};

}  // namespace larkferry::ui
