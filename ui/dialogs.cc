// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHash>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QUrl>
#include <QVariantMap>
#include <algorithm>

namespace larkferry::ui {
namespace {

// alert() and confirm() draw from this one queue in the order they run. After true and false are
// queued, an alert followed by a confirmation uses true for the alert and false for the
// confirmation.
std::deque<bool>& nextAnswers() {
  static std::deque<bool> answers;
  return answers;
}

// An entry holding nothing means a cancelled chooser, which differs from an empty queue, where the
// real chooser opens.
std::deque<std::optional<QString>>& nextFolders() {
  static std::deque<std::optional<QString>> folders;
  return folders;
}

QString& lastStartFolder() {
  static QString start;
  return start;
}

std::vector<NetworkPlace>& lastOfferedPlaces() {
  static std::vector<NetworkPlace> places;
  return places;
}

QPointer<QFileDialog>& keptChooser() {
  static QPointer<QFileDialog> kept;
  return kept;
}

// The role under which Qt's chooser keeps a sidebar entry's URL.
constexpr int kSidebarUrlRole = Qt::UserRole + 1;
constexpr char kPlaceNamesProperty[] = "larkferryPlaceNames";

// Gives each sidebar entry of a place its name. The sidebar names an entry
// after its folder again whenever the chooser's file model reports the
// folder, so the names are given again after every change of the sidebar's
// model (a name already given changes nothing and reports nothing).
void nameSidebar(QFileDialog& chooser, const std::vector<NetworkPlace>& places) {
  auto* sidebar = chooser.findChild<QAbstractItemView*>(QStringLiteral("sidebar"));
  if (!sidebar || !sidebar->model())
    return;
  QAbstractItemModel* model = sidebar->model();
  QVariantMap names;
  for (const NetworkPlace& place : places)
    names.insert(QUrl::fromLocalFile(place.folder).toString(), place.name);
  const bool watched = model->property(kPlaceNamesProperty).isValid();
  model->setProperty(kPlaceNamesProperty, names);
  const auto name = [model] {
    const QVariantMap wanted = model->property(kPlaceNamesProperty).toMap();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex entry = model->index(row, 0);
      const auto found = wanted.constFind(entry.data(kSidebarUrlRole).toUrl().toString());
      if (found == wanted.constEnd())
        continue;
      if (entry.data(Qt::DisplayRole) != *found)
        model->setData(entry, *found, Qt::DisplayRole);
      if (entry.data(Qt::ToolTipRole) != *found)
        model->setData(entry, *found, Qt::ToolTipRole);
    }
  };
  if (!watched) {
    QObject::connect(model, &QAbstractItemModel::dataChanged, model, name);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, model, name);
  }
  name();
}

// The chooser's folder list with each share's folder shown by its name
// ("smb://nas/media" for "smb-share:server=nas,share=media"). Only what is
// shown changes: the file names the chooser completes and chooses stay.
class PlaceNames : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  void setPlaces(const std::vector<NetworkPlace>& places) {
    QHash<QString, QString> names;
    for (const NetworkPlace& place : places)
      names.insert(place.folder, place.name);
    if (names == names_)
      return;
    names_ = std::move(names);
    if (rowCount() > 0)
      emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::DisplayRole});
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::DisplayRole && index.column() == 0 && !names_.isEmpty()) {
      const auto found = names_.constFind(index.data(QFileSystemModel::FilePathRole).toString());
      if (found != names_.constEnd())
        return *found;
    }
    return QIdentityProxyModel::data(index, role);
  }

 private:
  QHash<QString, QString> names_;
};

// The chooser's usual sidebar (the computer and the home folder) and a
// place for every share; the shares' folders by their names in its list.
void offerPlaces(QFileDialog& chooser, const std::vector<NetworkPlace>& places) {
  auto* names = dynamic_cast<PlaceNames*>(chooser.proxyModel());
  if (!names) {
    names = new PlaceNames(&chooser);
    chooser.setProxyModel(names);
  }
  names->setPlaces(places);
  QList<QUrl> urls{QUrl(QStringLiteral("file:")), QUrl::fromLocalFile(QDir::homePath())};
  for (const NetworkPlace& place : places)
    urls.append(QUrl::fromLocalFile(place.folder));
  chooser.setSidebarUrls(urls);
  nameSidebar(chooser, places);
  // Wide enough for the names (up to a third of the chooser).
  auto* sidebar = chooser.findChild<QAbstractItemView*>(QStringLiteral("sidebar"));
  auto* splitter = chooser.findChild<QSplitter*>(QStringLiteral("splitter"));
  if (!sidebar || !splitter || splitter->count() != 2)
    return;
  int wanted = 0;
  for (const NetworkPlace& place : places)
    wanted = std::max(wanted, sidebar->fontMetrics().horizontalAdvance(place.name));
  wanted += sidebar->iconSize().width() + 40;
  const int total = std::max(splitter->width(), chooser.width());
  const int side = std::clamp(wanted, splitter->sizes().value(0), total / 3);
  splitter->setSizes({side, std::max(total - side, 1)});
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
  // Escape, Cancel and dismissAll() all give false. The caller must have set a default button,
  // because with none set a dismissed box could compare null with null and give true.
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
                                                  const QString& start,
                                                  const std::vector<NetworkPlace>& places) {
  lastStartFolder() = start;
  lastOfferedPlaces() = places;
  if (!nextFolders().empty()) {
    auto folder = nextFolders().front();
    nextFolders().pop_front();
    return folder;
  }
  // One chooser for the application's life: its listing runs on a thread of
  // Qt's that a share which does not answer can hold, and destroying the
  // chooser would wait for that thread on the main one.
  QPointer<QFileDialog>& kept = keptChooser();
  static QPointer<QLabel> note;
  if (!kept) {
    kept = new QFileDialog(nullptr, title, start);
    kept->setObjectName(QStringLiteral("folderChooser"));
    kept->setFileMode(QFileDialog::Directory);
    kept->setOption(QFileDialog::ShowDirsOnly);
    // Qt's own chooser: the message goes under its controls, and it behaves the
    // same on every desktop (and under test).
    kept->setOption(QFileDialog::DontUseNativeDialog);
    kept->resize(820, 520);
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
  offerPlaces(chooser, places);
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

std::vector<NetworkPlace> FolderDialog::lastPlaces() {
  return lastOfferedPlaces();
}

QFileDialog* FolderDialog::chooser() {
  return keptChooser();
}

}  // namespace larkferry::ui
