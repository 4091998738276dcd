// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace larkferry::ui {
namespace {

std::deque<bool>& nextAnswers() {
  static std::deque<bool> answers;
  return answers;
}

std::deque<std::optional<QString>>& nextFolders() {
  static std::deque<std::optional<QString>> folders;
  return folders;
}

QString& lastStartFolder() {
  static QString start;
  return start;
}

std::optional<bool> preparedAnswer() {
  if (nextAnswers().empty())
    return std::nullopt;
  const bool answer = nextAnswers().front();
  nextAnswers().pop_front();
  return answer;
}

// The alert comes to the front: a tray application has no window of its own
// in front when the user picks a menu entry.
bool run(QMessageBox& box) {
  box.setWindowTitle(QStringLiteral("Larkferry"));
  box.setWindowModality(Qt::ApplicationModal);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  return box.clickedButton() == box.defaultButton();
}

}  // namespace

void MessageBox::alert(const QString& title, const QString& text) {
  shown().append(title + QLatin1Char('\n') + text);
  if (preparedAnswer())
    return;
  QMessageBox box(QMessageBox::Information, title, title);
  box.setObjectName(QStringLiteral("alert"));
  box.setInformativeText(text);
  box.setDefaultButton(box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole));
  run(box);
}

bool MessageBox::confirm(const QString& title, const QString& text, const QString& acceptText,
                         const QString& rejectText) {
  shown().append(title + QLatin1Char('\n') + text);
  if (const auto answer = preparedAnswer())
    return *answer;
  QMessageBox box(QMessageBox::Question, title, title);
  box.setObjectName(QStringLiteral("confirmation"));
  box.setInformativeText(text);
  QPushButton* accept = box.addButton(acceptText, QMessageBox::AcceptRole);
  box.setEscapeButton(box.addButton(rejectText, QMessageBox::RejectRole));
  box.setDefaultButton(accept);
  return run(box);
}

void MessageBox::setNextAnswer(bool accept) {
  nextAnswers().push_back(accept);
}

QStringList& MessageBox::shown() {
  static QStringList texts;
  return texts;
}

void MessageBox::dismissAll() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
      box->reject();
    if (auto* chooser = qobject_cast<QFileDialog*>(widget); chooser && chooser->isVisible())
      chooser->reject();
  }
}

std::optional<QString> FolderDialog::chooseFolder(const QString& title, const QString& message,
                                                  const QString& start) {
  lastStartFolder() = start;
  if (!nextFolders().empty()) {
    auto folder = nextFolders().front();
    nextFolders().pop_front();
    return folder;
  }
  // One chooser for the application's life: its listing runs on a thread of
  // Qt's that a share which does not answer can hold, and destroying the
  // chooser would wait for that thread on the main one.
  static QPointer<QFileDialog> kept;
  static QPointer<QLabel> note;
  if (!kept) {
    kept = new QFileDialog(nullptr, title, start);
    kept->setObjectName(QStringLiteral("folderChooser"));
    kept->setFileMode(QFileDialog::Directory);
    kept->setOption(QFileDialog::ShowDirsOnly);
    // Qt's own chooser: the message goes under its controls, and it behaves the
    // same on every desktop (and under test).
    kept->setOption(QFileDialog::DontUseNativeDialog);
    kept->setAcceptMode(QFileDialog::AcceptOpen);
    if (auto* grid = qobject_cast<QGridLayout*>(kept->layout())) {
      note = new QLabel(kept);
      note->setWordWrap(true);
      grid->addWidget(note, grid->rowCount(), 0, 1, grid->columnCount());
    }
  } else {
    kept->setWindowTitle(title);
    kept->setDirectory(start);
  }
  if (note)
    note->setText(message);
  QFileDialog& chooser = *kept;
  chooser.show();
  chooser.raise();
  chooser.activateWindow();
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
    return std::nullopt;
  return chooser.selectedFiles().constFirst();
}

void FolderDialog::setNextFolder(std::optional<QString> folder) {
  nextFolders().push_back(std::move(folder));
}

QString FolderDialog::lastStart() {
  return lastStartFolder();
}

}  // namespace larkferry::ui
