// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/rules_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileSystemWatcher>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <system_error>

#include "ui/dialogs.h"

namespace larkferry::ui {
namespace {

namespace fs = std::filesystem;

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

QString matchText(const DownloadRule& rule) {
  return text(rule.describeMatch()) +
         (rule.caseSensitive ? QStringLiteral(" (case matters)") : QString());
}

QString actionText(const DownloadRule& rule) {
  return rule.action == DownloadRule::Action::keepLocal
             ? QStringLiteral("Stays local")
             : QStringLiteral("Moves to ") + text(rule.describeAction());
}

// Extensions as the user types them: separated by commas or spaces.
std::vector<std::string> extensionsFrom(const QString& field) {
  std::vector<std::string> extensions;
  for (const QString& part :
       field.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts))
    extensions.push_back(part.toStdString());
  return extensions;
}

QString extensionsText(const std::vector<std::string>& extensions) {
  QStringList parts;
  for (const std::string& extension : extensions)
    parts << text(extension);
  return parts.join(QStringLiteral(", "));
}

// A label that shows a sentence the user must read: wraps, selectable, and
// hidden while empty.
QLabel* sentenceLabel(const char* objectName, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(objectName));
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setVisible(false);
  return label;
}

void showSentence(QLabel* label, const QString& sentence) {
  label->setText(sentence);
  label->setVisible(!sentence.isEmpty());
}

}  // namespace

QString nameList(const std::vector<std::string>& names, int shown) {
  QStringList parts;
  const int count = static_cast<int>(names.size());
  for (int i = 0; i < count && i < shown; ++i)
    parts << text(names[static_cast<std::size_t>(i)]);
  QString list = parts.join(QStringLiteral(", "));
  if (count > shown)
    list += QStringLiteral(" and %1 more").arg(count - shown);
  return list;
}

// ---------------------------------------------------------------- the rule dialog

RuleDialog::RuleDialog(const QString& title, const DownloadRule& rule,
                       std::vector<DownloadsEntry> entries, const RulesWindowSeams& seams,
                       QWidget* parent)
    : QDialog(parent), entries_(std::move(entries)), seams_(seams), chosen_(rule.folder) {
  setObjectName(QStringLiteral("ruleDialog"));
  setWindowTitle(QStringLiteral("Larkferry — ") + title);
  setAccessibleName(windowTitle());
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumWidth(520);

  auto* layout = new QVBoxLayout(this);

  auto* which = new QGroupBox(QStringLiteral("Which items"), this);
  auto* form = new QFormLayout(which);
  pattern_ = new QLineEdit(rule.pattern ? text(*rule.pattern) : QString(), which);
  pattern_->setObjectName(QStringLiteral("patternField"));
  pattern_->setPlaceholderText(QStringLiteral("*.iso  (* any text, ? one character, [a-z] a set)"));
  pattern_->setAccessibleName(QStringLiteral("Name pattern"));
  auto* patternLabel = new QLabel(QStringLiteral("Name &pattern:"), which);
  patternLabel->setBuddy(pattern_);
  form->addRow(patternLabel, pattern_);
  caseMatters_ = new QCheckBox(QStringLiteral("Letter case &matters"), which);
  caseMatters_->setObjectName(QStringLiteral("caseField"));
  caseMatters_->setChecked(rule.caseSensitive);
  form->addRow(QString(), caseMatters_);
  extensions_ = new QLineEdit(extensionsText(rule.extensions), which);
  extensions_->setObjectName(QStringLiteral("extensionsField"));
  extensions_->setPlaceholderText(QStringLiteral("mkv, mp4, tar.gz"));
  extensions_->setAccessibleName(QStringLiteral("Extensions"));
  auto* extensionsLabel = new QLabel(QStringLiteral("E&xtensions:"), which);
  extensionsLabel->setBuddy(extensions_);
  form->addRow(extensionsLabel, extensions_);
  kind_ = new QComboBox(which);
  kind_->setObjectName(QStringLiteral("kindField"));
  kind_->setAccessibleName(QStringLiteral("Kind"));
  kind_->addItems({QStringLiteral("Files and folders"), QStringLiteral("Files only"),
                   QStringLiteral("Folders only")});
  kind_->setCurrentIndex(!rule.kind ? 0 : *rule.kind == ItemKind::file ? 1 : 2);
  auto* kindLabel = new QLabel(QStringLiteral("Ki&nd:"), which);
  kindLabel->setBuddy(kind_);
  form->addRow(kindLabel, kind_);
  auto* hint = new QLabel(
      QStringLiteral("Letter case does not count unless you say so. A rule given several of "
                     "these matches only what all of them match."),
      which);
  hint->setWordWrap(true);
  hint->setForegroundRole(QPalette::PlaceholderText);
  form->addRow(QString(), hint);
  layout->addWidget(which);

  auto* what = new QGroupBox(QStringLiteral("What happens to them"), this);
  auto* actions = new QVBoxLayout(what);
  auto* group = new QButtonGroup(this);
  keepLocal_ = new QRadioButton(QStringLiteral("&Keep them in Downloads"), what);
  keepLocal_->setObjectName(QStringLiteral("keepLocalButton"));
  toSubfolder_ =
      new QRadioButton(QStringLiteral("Move them to a &subfolder of the NAS folder:"), what);
  toSubfolder_->setObjectName(QStringLiteral("subfolderButton"));
  subfolder_ = new QLineEdit(text(rule.subfolder), what);
  subfolder_->setObjectName(QStringLiteral("subfolderField"));
  subfolder_->setPlaceholderText(QStringLiteral("Videos or Installers/2027"));
  subfolder_->setAccessibleName(QStringLiteral("Subfolder of the NAS folder"));
  toFolder_ = new QRadioButton(QStringLiteral("Move them to &another NAS folder:"), what);
  toFolder_->setObjectName(QStringLiteral("folderButton"));
  folder_ = new QLineEdit(text(rule.folder.path), what);
  folder_->setObjectName(QStringLiteral("folderField"));
  folder_->setReadOnly(true);
  folder_->setPlaceholderText(QStringLiteral("No folder chosen"));
  folder_->setAccessibleName(QStringLiteral("Other NAS folder"));
  choose_ = new QPushButton(QStringLiteral("C&hoose…"), what);
  choose_->setObjectName(QStringLiteral("chooseButton"));
  for (QRadioButton* button : {keepLocal_, toSubfolder_, toFolder_})
    group->addButton(button);
  actions->addWidget(keepLocal_);
  actions->addWidget(toSubfolder_);
  auto* subfolderRow = new QHBoxLayout;
  subfolderRow->addSpacing(24);
  subfolderRow->addWidget(subfolder_);
  actions->addLayout(subfolderRow);
  actions->addWidget(toFolder_);
  auto* folderRow = new QHBoxLayout;
  folderRow->addSpacing(24);
  folderRow->addWidget(folder_, 1);
  folderRow->addWidget(choose_);
  actions->addLayout(folderRow);
  switch (rule.action) {
    case DownloadRule::Action::keepLocal:
      keepLocal_->setChecked(true);
      break;
    case DownloadRule::Action::moveToSubfolder:
      toSubfolder_->setChecked(true);
      break;
    case DownloadRule::Action::moveToFolder:
      toFolder_->setChecked(true);
      break;
  }
  layout->addWidget(what);

  preview_ = new QLabel(this);
  preview_->setObjectName(QStringLiteral("previewLabel"));
  preview_->setWordWrap(true);
  preview_->setTextFormat(Qt::PlainText);
  layout->addWidget(preview_);
  problem_ = sentenceLabel("problemLabel", this);
  problem_->setForegroundRole(QPalette::BrightText);
  problem_->setStyleSheet(QStringLiteral("color: #b00020;"));
  layout->addWidget(problem_);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setAutoDefault(false);
  save_ = new QPushButton(QStringLiteral("Save Rule"), this);
  save_->setObjectName(QStringLiteral("saveButton"));
  save_->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save_);
  layout->addLayout(buttons);

  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, &RuleDialog::onSave);
  connect(choose_, &QPushButton::clicked, this, &RuleDialog::chooseFolder);
  for (QLineEdit* field : {pattern_, extensions_, subfolder_})
    connect(field, &QLineEdit::textChanged, this, &RuleDialog::updateState);
  connect(caseMatters_, &QCheckBox::toggled, this, &RuleDialog::updateState);
  connect(kind_, &QComboBox::currentIndexChanged, this, &RuleDialog::updateState);
  connect(group, &QButtonGroup::buttonToggled, this, &RuleDialog::updateState);
  // Choosing an action goes on to what it needs: the subfolder's name, or
  // the chooser's button.
  connect(toSubfolder_, &QRadioButton::toggled, subfolder_, [this](bool on) {
    updateState();
    if (on)
      subfolder_->setFocus(Qt::OtherFocusReason);
  });
  connect(toFolder_, &QRadioButton::toggled, choose_, [this](bool on) {
    updateState();
    if (on)
      choose_->setFocus(Qt::OtherFocusReason);
  });
  updateState();
  pattern_->setFocus();
}

DownloadRule RuleDialog::rule() const {
  DownloadRule rule;
  if (!pattern_->text().isEmpty())
    rule.pattern = pattern_->text().toStdString();
  rule.caseSensitive = caseMatters_->isChecked();
  rule.extensions = extensionsFrom(extensions_->text());
  if (kind_->currentIndex() > 0)
    rule.kind = kind_->currentIndex() == 1 ? ItemKind::file : ItemKind::folder;
  if (toSubfolder_->isChecked()) {
    rule.action = DownloadRule::Action::moveToSubfolder;
    rule.subfolder = subfolder_->text().trimmed().toStdString();
  } else if (toFolder_->isChecked()) {
    rule.action = DownloadRule::Action::moveToFolder;
    rule.folder = chosen_;
  }
  return rule;
}

void RuleDialog::refuse(const QString& sentence) {
  showSentence(problem_, sentence);
  problem_->setFocus();
}

void RuleDialog::updateState() {
  subfolder_->setEnabled(toSubfolder_->isChecked());
  folder_->setEnabled(toFolder_->isChecked());
  choose_->setEnabled(toFolder_->isChecked() && !checking_);
  save_->setEnabled(!checking_);
  const DownloadRule current = rule();
  const DownloadRule matchOnly{.pattern = current.pattern,
                               .caseSensitive = current.caseSensitive,
                               .extensions = current.extensions,
                               .kind = current.kind};
  if (matchOnly.problem()) {
    preview_->setText(QStringLiteral("Matches now: nothing, until the rule can be used."));
    return;
  }
  const std::vector<std::string> names = matchesOf(matchOnly, entries_);
  preview_->setText(names.empty()
                        ? QStringLiteral("Matches now: no item in Downloads.")
                        : QStringLiteral("Matches now: ") + nameList(names, 8) + QLatin1Char('.'));
}

void RuleDialog::chooseFolder() {
  const std::optional<QString> folder = FolderDialog::chooseFolder(
      QStringLiteral("Choose another NAS folder"),
      QStringLiteral("Select a folder on a mounted network share. The items this rule matches are "
                     "copied and verified here before their local copies are removed."),
      seams_.chooserStart ? seams_.chooserStart() : QDir::homePath());
  if (!folder || folder->isEmpty() || !seams_.checkFolder)
    return;
  checking_ = true;
  showSentence(problem_, QString());
  folder_->setText(*folder);
  preview_->setText(QStringLiteral("Checking the folder…"));
  updateState();
  QPointer<RuleDialog> self(this);
  seams_.checkFolder(*folder, [self, folder = *folder](std::optional<NASDestination> destination,
                                                       std::optional<QString> error) {
    if (!self)
      return;
    self->checking_ = false;
    if (destination) {
      self->chosen_ = *destination;
      self->folder_->setText(text(destination->path));
    } else {
      self->folder_->setText(text(self->chosen_.path));
      self->refuse(QStringLiteral("%1 cannot be a NAS folder: %2")
                       .arg(folder, error.value_or(QStringLiteral("it could not be checked."))));
    }
    self->updateState();
  });
}

void RuleDialog::onSave() {
  const DownloadRule current = rule();
  if (current.action == DownloadRule::Action::moveToFolder && current.folder.path.empty()) {
    refuse(QStringLiteral("Choose the other NAS folder, or another action."));
    return;
  }
  if (const std::optional<std::string> problem = current.problem()) {
    refuse(QStringLiteral("This rule %1.").arg(text(*problem)));
    return;
  }
  emit saveRequested(current);
}

// ---------------------------------------------------------------- the window

RulesWindow::RulesWindow(std::filesystem::path file, RulesWindowSeams seams, QWidget* parent)
    : QWidget(parent, Qt::Window),
      editor_(std::move(file)),
      seams_(std::move(seams)),
      watcher_(new QFileSystemWatcher(this)) {
  setObjectName(QStringLiteral("rulesWindow"));
  setWindowTitle(QStringLiteral("Larkferry — Rules"));
  setAccessibleName(windowTitle());
  resize(kWidth, kHeight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(10);
  auto* title = new QLabel(QStringLiteral("Rules"), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.45);
  big.setBold(true);
  title->setFont(big);
  layout->addWidget(title);
  auto* intro = new QLabel(
      QStringLiteral("Each finished download is checked against the rules in order, and the "
                     "first rule that matches decides what happens to it."),
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  problem_ = sentenceLabel("rulesProblem", this);
  problem_->setStyleSheet(QStringLiteral("color: #b00020;"));
  layout->addWidget(problem_);
  replace_ = new QPushButton(QStringLiteral("Replace the Rules &File…"), this);
  replace_->setObjectName(QStringLiteral("replaceButton"));
  replace_->setVisible(false);
  auto* replaceRow = new QHBoxLayout;
  replaceRow->addWidget(replace_);
  replaceRow->addStretch(1);
  layout->addLayout(replaceRow);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("ruleList"));
  list_->setAccessibleName(QStringLiteral("Rules"));
  list_->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Matches"), QStringLiteral("Does"),
                          QStringLiteral("In Downloads now")});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->header()->setStretchLastSection(true);
  list_->setColumnWidth(0, 36);
  list_->setColumnWidth(1, 180);
  list_->setColumnWidth(2, 200);
  layout->addWidget(list_, 1);
  rest_ = new QLabel(this);
  rest_->setObjectName(QStringLiteral("restLabel"));
  rest_->setWordWrap(true);
  rest_->setTextFormat(Qt::PlainText);
  layout->addWidget(rest_);
  redownloads_ = new QCheckBox(
      QStringLiteral("Remove &identical re-downloads that are already on the NAS"), this);
  redownloads_->setObjectName(QStringLiteral("redownloadsField"));
  redownloads_->setToolTip(
      QStringLiteral("A download named like report (1).pdf whose bytes the NAS already holds as "
                     "report.pdf is removed from Downloads instead of copied again."));
  redownloads_->setChecked(!seams_.removesIdenticalRedownloads ||
                           seams_.removesIdenticalRedownloads());
  connect(redownloads_, &QCheckBox::toggled, this, [this](bool on) {
    if (seams_.setRemovesIdenticalRedownloads)
      seams_.setRemovesIdenticalRedownloads(on);
  });
  layout->addWidget(redownloads_);

  auto* buttons = new QHBoxLayout;
  const auto button = [&](const QString& label, const char* objectName) {
    auto* b = new QPushButton(label, this);
    b->setObjectName(QLatin1String(objectName));
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  add_ = button(QStringLiteral("&Add…"), "addButton");
  edit_ = button(QStringLiteral("&Edit…"), "editButton");
  remove_ = button(QStringLiteral("&Remove"), "removeButton");
  up_ = button(QStringLiteral("Move &Up"), "upButton");
  down_ = button(QStringLiteral("Move &Down"), "downButton");
  buttons->addStretch(1);
  QPushButton* close = button(QStringLiteral("&Close"), "closeButton");
  layout->addLayout(buttons);

  connect(add_, &QPushButton::clicked, this, &RulesWindow::addRule);
  connect(edit_, &QPushButton::clicked, this, &RulesWindow::editRule);
  connect(remove_, &QPushButton::clicked, this, &RulesWindow::removeRule);
  connect(up_, &QPushButton::clicked, this, [this] { moveRule(-1); });
  connect(down_, &QPushButton::clicked, this, [this] { moveRule(1); });
  connect(replace_, &QPushButton::clicked, this, &RulesWindow::replaceFile);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, &RulesWindow::updateButtons);
  connect(list_, &QTreeWidget::itemActivated, this, [this] { editRule(); });
  list_->installEventFilter(this);
  auto* closeKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(closeKey, &QShortcut::activated, this, &QWidget::close);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
    if (editor_.reload())
      render();
    watchFile();
  });

  entries_ = seams_.entries ? seams_.entries() : std::vector<DownloadsEntry>{};
  watchFile();
  render();
}

void RulesWindow::watchFile() {
  // The folder, not the file: the file is replaced whole by a rename. Until
  // the folder exists, the nearest folder above it that does.
  for (fs::path folder = editor_.file().parent_path(); !folder.empty();
       folder = folder.parent_path()) {
    const QString path = QString::fromStdString(folder.string());
    if (QDir(path).exists()) {
      if (!watcher_->directories().contains(path))
        watcher_->addPath(path);
      return;
    }
    if (folder == folder.root_path())
      return;
  }
}

bool RulesWindow::eventFilter(QObject* watched, QEvent* event) {
  // Delete in the list removes the rule in hand (after asking).
  if (watched == list_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
    removeRule();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

bool RulesWindow::event(QEvent* event) {
  // Coming back to the window: what larkferryctl changed meanwhile shows.
  if (event->type() == QEvent::WindowActivate) {
    if (editor_.reload())
      render();
  }
  return QWidget::event(event);
}

void RulesWindow::reload() {
  editor_.reload();
  render();
}

void RulesWindow::refreshMatches() {
  entries_ = seams_.entries ? seams_.entries() : std::vector<DownloadsEntry>{};
  render();
}

void RulesWindow::render() {
  const int selected = selectedRow();
  showSentence(problem_, editor_.refusal() ? text(*editor_.refusal()) : QString());
  replace_->setVisible(!editor_.readable());
  const std::vector<DownloadRule>& rules = editor_.rules();
  const RuleMatches matches = matchRules(rules, entries_);
  list_->clear();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::vector<std::string>& decided = matches.decided[i];
    auto* row = new QTreeWidgetItem(
        list_, {QString::number(i + 1), matchText(rules[i]), actionText(rules[i]),
                rules[i].problem() ? QStringLiteral("Nothing: this rule cannot be used")
                : decided.empty()  ? QStringLiteral("No items")
                                   : nameList(decided)});
    row->setToolTip(3, nameList(decided, 40));
  }
  if (!editor_.readable()) {
    rest_->setText(
        QStringLiteral("Every download stays local until the rules file is fixed or "
                       "replaced."));
  } else if (editor_.refusal()) {
    rest_->setText(
        QStringLiteral("Every download stays local until the rule is fixed or removed."));
  } else {
    const std::size_t count = matches.unmatched.size();
    rest_->setText((rules.empty() ? QStringLiteral("No rules: everything moves to the NAS folder")
                                  : QStringLiteral("Anything else moves to the NAS folder")) +
                   (count == 0 ? QStringLiteral(".")
                               : QStringLiteral(": %1 now (%2).")
                                     .arg(count == 1 ? QStringLiteral("1 item")
                                                     : QStringLiteral("%1 items").arg(count),
                                          nameList(matches.unmatched))));
  }
  if (selected >= 0 && selected < list_->topLevelItemCount())
    list_->setCurrentItem(list_->topLevelItem(selected));
  else if (list_->topLevelItemCount() > 0)
    list_->setCurrentItem(list_->topLevelItem(0));
  updateButtons();
}

int RulesWindow::selectedRow() const {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  return selected.isEmpty() ? -1 : list_->indexOfTopLevelItem(selected.constFirst());
}

void RulesWindow::updateButtons() {
  const int row = selectedRow();
  const int count = list_->topLevelItemCount();
  const bool editable = editor_.readable();
  add_->setEnabled(editable);
  edit_->setEnabled(editable && row >= 0);
  remove_->setEnabled(editable && row >= 0);
  up_->setEnabled(editable && row > 0);
  down_->setEnabled(editable && row >= 0 && row < count - 1);
}

void RulesWindow::addRule() {
  if (editor_.readable())
    openDialog(std::nullopt);
}

void RulesWindow::editRule() {
  if (editor_.readable() && selectedRow() >= 0)
    openDialog(selectedRow());
}

void RulesWindow::openDialog(std::optional<int> index) {
  if (dialog_)
    dialog_->close();
  const std::vector<DownloadRule> rules = editor_.rules();
  // A new rule keeps its items local until told otherwise: a rule saved in
  // haste moves nothing.
  const DownloadRule rule = index ? rules[static_cast<std::size_t>(*index)] : DownloadRule{};
  const QString title =
      index ? QStringLiteral("Edit Rule %1").arg(*index + 1) : QStringLiteral("Add Rule");
  dialog_ = new RuleDialog(title, rule, entries_, seams_, this);
  connect(dialog_, &RuleDialog::saveRequested, this, [this, index](const DownloadRule& edited) {
    std::vector<DownloadRule> changed = editor_.rules();
    int select = 0;
    if (index && *index < static_cast<int>(changed.size())) {
      changed[static_cast<std::size_t>(*index)] = edited;
      select = *index;
    } else {
      changed.push_back(edited);
      select = static_cast<int>(changed.size()) - 1;
    }
    RuleDialog* dialog = dialog_;
    if (save(std::move(changed), dialog, select))
      dialog->accept();
  });
  dialog_->open();
}

void RulesWindow::removeRule() {
  const int row = selectedRow();
  if (!editor_.readable() || row < 0)
    return;
  std::vector<DownloadRule> rules = editor_.rules();
  const DownloadRule& rule = rules[static_cast<std::size_t>(row)];
  if (!MessageBox::confirm(QStringLiteral("Remove rule %1?").arg(row + 1),
                           QStringLiteral("%1 · %2. The items it matches then follow the rules "
                                          "after it.")
                               .arg(matchText(rule), actionText(rule)),
                           QStringLiteral("Remove Rule")))
    return;
  rules.erase(rules.begin() + row);
  const int remaining = static_cast<int>(rules.size());
  save(std::move(rules), nullptr, std::min(row, remaining - 1));
}

void RulesWindow::moveRule(int by) {
  const int row = selectedRow();
  const int to = row + by;
  std::vector<DownloadRule> rules = editor_.rules();
  if (!editor_.readable() || row < 0 || to < 0 || to >= static_cast<int>(rules.size()))
    return;
  std::swap(rules[static_cast<std::size_t>(row)], rules[static_cast<std::size_t>(to)]);
  save(std::move(rules), nullptr, to);
}

bool RulesWindow::save(std::vector<DownloadRule> rules, RuleDialog* dialog, int select) {
  try {
    editor_.save(std::move(rules));
  } catch (const std::exception& error) {
    render();
    const QString sentence = QString::fromUtf8(error.what());
    if (dialog)
      dialog->refuse(sentence);
    else
      MessageBox::alert(QStringLiteral("The rules were not saved"), sentence);
    return false;
  }
  watchFile();
  render();
  if (select >= 0 && select < list_->topLevelItemCount())
    list_->setCurrentItem(list_->topLevelItem(select));
  emit saved();
  return true;
}

void RulesWindow::replaceFile() {
  if (editor_.readable())
    return;
  const QString setAside = QString::fromStdString(editor_.setAsidePath().filename().string());
  if (!MessageBox::confirm(
          QStringLiteral("Replace the rules file?"),
          QStringLiteral("The rules file cannot be read as rules, so every download stays local. "
                         "Replacing it starts with no rules: everything then moves to the NAS "
                         "folder. The file as it is now is kept beside it as %1.")
              .arg(setAside),
          QStringLiteral("Replace")))
    return;
  try {
    editor_.setAsideAndStartAnew();
  } catch (const std::exception& error) {
    MessageBox::alert(QStringLiteral("The rules file was not replaced"),
                      QString::fromUtf8(error.what()));
    return;
  }
  render();
  emit saved();
}

}  // namespace larkferry::ui
