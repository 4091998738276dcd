// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Rules window: the user's rules in order, what each matches and does,
// and which items of Downloads each decides now; add, edit, remove and
// reorder them. Every change is written at once to the one rules file
// through app/rules_editor.h (the writer larkferryctl uses), which never
// writes over a file it has not read. A file that cannot be read as rules is
// shown with its sentence and replaced only by "Replace the Rules File…".
//
// A rule is edited in a RuleDialog: its pattern (name glob, extensions,
// kind) and its action (keep it local, a subfolder of the NAS folder, or
// another NAS folder chosen with the folder chooser and validated as the NAS
// folder is). A rule that cannot be used is refused in the dialog with the
// sentence that says why, and nothing is written.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/rules_editor.h"

class QCheckBox;
class QComboBox;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace larkferry::ui {

// What the window needs from the application.
struct RulesWindowSeams {
  // The visible items of Downloads now.
  std::function<std::vector<DownloadsEntry>()> entries;
  // Validates `folder` as the NAS folder is validated; calls `done` later on
  // the main thread with the destination or the sentence.
  std::function<void(
      const QString& folder,
      std::function<void(std::optional<NASDestination>, std::optional<QString>)> done)>
      checkFolder;
  // Where the folder chooser opens.
  std::function<QString()> chooserStart;
  // The setting "RemoveIdenticalRedownloads", read and written.
  std::function<bool()> removesIdenticalRedownloads;
  std::function<void(bool)> setRemovesIdenticalRedownloads;
};

// "a.iso, b.iso and 3 more": at most `shown` names.
QString nameList(const std::vector<std::string>& names, int shown = 6);

class RuleDialog : public QDialog {
  Q_OBJECT

 public:
  // `entries` give the preview of what the rule matches.
  RuleDialog(const QString& title, const DownloadRule& rule, std::vector<DownloadsEntry> entries,
             const RulesWindowSeams& seams, QWidget* parent = nullptr);

  // The rule as the fields say.
  DownloadRule rule() const;
  // Shows `sentence` as the reason the rule was not saved.
  void refuse(const QString& sentence);

  QLineEdit* patternField() const { return pattern_; }
  QCheckBox* caseField() const { return caseMatters_; }
  QLineEdit* extensionsField() const { return extensions_; }
  QComboBox* kindField() const { return kind_; }
  QRadioButton* keepLocalButton() const { return keepLocal_; }
  QRadioButton* subfolderButton() const { return toSubfolder_; }
  QRadioButton* folderButton() const { return toFolder_; }
  QLineEdit* subfolderField() const { return subfolder_; }
  QLineEdit* folderField() const { return folder_; }
  QPushButton* chooseButton() const { return choose_; }
  QLabel* previewLabel() const { return preview_; }
  QLabel* problemLabel() const { return problem_; }
  QPushButton* saveButton() const { return save_; }

 signals:
  // Save with a rule that can be used on its own; the receiver writes it and
  // closes the dialog, or calls refuse().
  void saveRequested(const DownloadRule& rule);

 private:
  void chooseFolder();
  void updateState();
  void onSave();

  std::vector<DownloadsEntry> entries_;
  const RulesWindowSeams& seams_;
  NASDestination chosen_;  // the other NAS folder, as validated
  bool checking_ = false;
  QLineEdit* pattern_;
  QCheckBox* caseMatters_;
  QLineEdit* extensions_;
  QComboBox* kind_;
  QRadioButton* keepLocal_;
  QRadioButton* toSubfolder_;
  QRadioButton* toFolder_;
  QLineEdit* subfolder_;
  QLineEdit* folder_;
  QPushButton* choose_;
  QLabel* preview_;
  QLabel* problem_;
  QPushButton* save_;
};

class RulesWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 480;

  RulesWindow(std::filesystem::path file, RulesWindowSeams seams, QWidget* parent = nullptr);

  // Reads the file again and shows it.
  void reload();
  // Lists Downloads again for the "In Downloads now" column.
  void refreshMatches();

  // The commands, as the buttons run them.
  void addRule();
  void editRule();
  void removeRule();
  void moveRule(int by);
  void replaceFile();

  const RulesEditor& editor() const { return editor_; }
  QTreeWidget* ruleList() const { return list_; }
  QLabel* problemLabel() const { return problem_; }
  QLabel* restLabel() const { return rest_; }
  QCheckBox* redownloadsField() const { return redownloads_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* editButton() const { return edit_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* upButton() const { return up_; }
  QPushButton* downButton() const { return down_; }
  QPushButton* replaceButton() const { return replace_; }
  // The rule dialog open now, if any.
  RuleDialog* ruleDialog() const { return dialog_; }

 signals:
  // The rules file was written.
  void saved();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render();
  void updateButtons();
  int selectedRow() const;
  void openDialog(std::optional<int> index);
  // Writes `rules`; shows the sentence in `dialog` (or an alert) and keeps
  // what the file holds when that fails. Returns whether it was written.
  bool save(std::vector<DownloadRule> rules, RuleDialog* dialog, int select);
  void watchFile();

  RulesEditor editor_;
  RulesWindowSeams seams_;
  std::vector<DownloadsEntry> entries_;
  QFileSystemWatcher* watcher_;
  QLabel* problem_;
  QPushButton* replace_;
  QTreeWidget* list_;
  QLabel* rest_;
  QCheckBox* redownloads_;
  QPushButton* add_;
  QPushButton* edit_;
  QPushButton* remove_;
  QPushButton* up_;
  QPushButton* down_;
  QPointer<RuleDialog> dialog_;
};

}  // namespace larkferry::ui
