// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Every modal message box and folder chooser of the application goes through
// these two seams. A test answers the next dialog before the action that
// shows it (MessageBox::setNextAnswer, FolderDialog::setNextFolder) and reads
// what would have been shown; without a prepared answer the real dialog runs.

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

#include "app/network_places.h"

class QFileDialog;
class QWidget;

namespace larkferry::ui {

class MessageBox {
 public:
  // The alert shape: `title` as the message, `text` below it, one "OK".
  static void alert(const QString& title, const QString& text);
  // `title` and `text` with the buttons `acceptText` (the default) and
  // `rejectText`; true when `acceptText` was chosen.
  static bool confirm(const QString& title, const QString& text, const QString& acceptText,
                      const QString& rejectText = QStringLiteral("Cancel"));

  // Tests: the next dialog is answered with `accept` (true: the default or
  // "OK" button) instead of being shown.
  static void setNextAnswer(bool accept);
  // Tests: "title\ntext" of every dialog answered through setNextAnswer or
  // shown, oldest first.
  static QStringList& shown();
  // Closes every message box or folder chooser that is open, as Escape would.
  static void dismissAll();
};

class FolderDialog {
 public:
  // A chooser for one folder, starting in `start`, its sidebar offering
  // `places` by their names after the usual entries; nothing when cancelled.
  static std::optional<QString> chooseFolder(const QString& title, const QString& message,
                                             const QString& start,
                                             const std::vector<NetworkPlace>& places = {});

  // Tests: the next chooser answers `folder` (nothing: cancelled) at once.
  static void setNextFolder(std::optional<QString> folder);
  // Tests: the folder the last chooser started in.
  static QString lastStart();
  // Tests: the places the last chooser offered.
  static std::vector<NetworkPlace> lastPlaces();
  // The chooser kept for the application's life, once one was shown.
  static QFileDialog* chooser();
};

}  // namespace larkferry::ui
