// SPDX-License-Identifier: GPL-3.0-or-later
// The Rules window offscreen: adding, editing, reordering and removing rules
// writes the one rules file; a rule that cannot be used is refused in its
// dialog with the sentence and nothing is written; the match preview; an
// invalid file on disk is shown and replaced only when asked; a file changed
// meanwhile is never written over; the keys and the accessible names; and
// the window opened from the Settings menu through the model.

#include "ui/rules_window.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"
#include "ui/dialogs.h"
#include "ui/larkferry_app.h"
#include "ui/ui_test_support.h"

using namespace larkferry;
using namespace larkferry::ui;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

DownloadRule keep(std::string pattern) {
  return DownloadRule{.pattern = std::move(pattern), .action = DownloadRule::Action::keepLocal};
}

DownloadRule toSubfolder(std::optional<ItemKind> kind, std::string subfolder) {
  return DownloadRule{.kind = kind,
                      .action = DownloadRule::Action::moveToSubfolder,
                      .subfolder = std::move(subfolder)};
}

// The texts of the list's rows, columns joined by " | ".
QStringList rows(const RulesWindow& window) {
  QStringList out;
  QTreeWidget* list = window.ruleList();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QStringList cells;
    for (int c = 0; c < list->columnCount(); ++c)
      cells << list->topLevelItem(i)->text(c);
    out << cells.join(QStringLiteral(" | "));
  }
  return out;
}

void select(RulesWindow& window, int row) {
  window.ruleList()->setCurrentItem(window.ruleList()->topLevelItem(row));
}

QString accessibleName(QObject* object) {
  return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name);
}

}  // namespace

class RulesWindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  fs::path file_;
  std::vector<DownloadsEntry> entries_;
  // The folder check's answers, in turn; each call takes the first.
  std::vector<std::pair<std::optional<NASDestination>, std::optional<QString>>> answers_;
  QStringList checked_;

  std::unique_ptr<RulesWindow> window() {
    RulesWindowSeams seams{
        .entries = [this] { return entries_; },
        .checkFolder =
            [this](
                const QString& folder,
                std::function<void(std::optional<NASDestination>, std::optional<QString>)> done) {
              checked_ << folder;
              auto answer = answers_.front();
              answers_.erase(answers_.begin());
              // Later, on the main thread, as the worker answers.
              QTimer::singleShot(0, [done, answer] { done(answer.first, answer.second); });
            },
        .chooserStart = [] { return QStringLiteral("/media"); },
        .removesIdenticalRedownloads = [] { return true; },
        .setRemovesIdenticalRedownloads = [](bool) {},
    };
    auto window = std::make_unique<RulesWindow>(file_, std::move(seams));
    window->show();
    return window;
  }

  std::vector<DownloadRule> rulesOnDisk() const { return readRulesDocument(file_).rules; }

  void writeDocument(const std::vector<DownloadRule>& rules) const {
    writeRules(file_, RulesDocument{.rules = rules, .unfinishedEndings = {}});
  }

  // The dialog the window opened.
  static RuleDialog* dialogOf(RulesWindow& window) { return window.ruleDialog(); }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    file_ = fs::path(dir_.path().toStdString()) / "config" / "Larkferry" / "rules.json";
    fs::remove_all(file_.parent_path());
    entries_ = {{"debian.iso", ItemKind::file},
                {"notes.txt", ItemKind::file},
                {"photos", ItemKind::folder},
                {"ubuntu.iso", ItemKind::file}};
    answers_.clear();
    checked_.clear();
    MessageBox::shown().clear();
  }

  void addingARuleWritesTheFileAndShowsWhatItMatches() {
    auto w = window();
    QCOMPARE(rows(*w), QStringList());
    QCOMPARE(w->restLabel()->text(),
             QStringLiteral("No rules: everything moves to the NAS folder: 4 items now "
                            "(debian.iso, notes.txt, photos, ubuntu.iso)."));
    QVERIFY(!w->problemLabel()->isVisible());
    QVERIFY(!w->editButton()->isEnabled());
    QSignalSpy saved(w.get(), &RulesWindow::saved);

    w->addButton()->click();
    RuleDialog* dialog = dialogOf(*w);
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Larkferry — Add Rule"));
    QTest::keyClicks(dialog->patternField(), QStringLiteral("*.ISO"));
    QCOMPARE(dialog->previewLabel()->text(),
             QStringLiteral("Matches now: debian.iso, ubuntu.iso."));
    dialog->keepLocalButton()->click();
    larkferry::test::saveScreenshot(*dialog, QStringLiteral("rules-add-rule"));
    dialog->saveButton()->click();

    QTRY_VERIFY(!w->ruleDialog());
    QCOMPARE(rulesOnDisk(), std::vector<DownloadRule>{keep("*.ISO")});
    QCOMPARE(saved.count(), 1);
    QCOMPARE(rows(*w), QStringList{"1 | *.ISO | Stays local | debian.iso, ubuntu.iso"});
    QCOMPARE(w->restLabel()->text(),
             QStringLiteral("Anything else moves to the NAS folder: 2 items now (notes.txt, "
                            "photos)."));
  }

  void editingARuleRewritesIt() {
    writeDocument({keep("*.iso"), toSubfolder(ItemKind::folder, "Photos")});
    auto w = window();
    select(*w, 1);
    w->editButton()->click();
    RuleDialog* dialog = dialogOf(*w);
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Larkferry — Edit Rule 2"));
    QVERIFY(dialog->subfolderButton()->isChecked());
    QCOMPARE(dialog->subfolderField()->text(), QStringLiteral("Photos"));
    QCOMPARE(dialog->kindField()->currentText(), QStringLiteral("Folders only"));
    dialog->subfolderField()->setText(QStringLiteral("Pictures/2027"));
    dialog->kindField()->setCurrentIndex(0);
    QTest::keyClicks(dialog->extensionsField(), QStringLiteral("txt, .md"));
    dialog->saveButton()->click();
    QTRY_VERIFY(!w->ruleDialog());
    const DownloadRule edited{.extensions = {"txt", ".md"},
                              .action = DownloadRule::Action::moveToSubfolder,
                              .subfolder = "Pictures/2027"};
    QCOMPARE(rulesOnDisk(), (std::vector<DownloadRule>{keep("*.iso"), edited}));
    QCOMPARE(rows(*w).at(1),
             QStringLiteral("2 | .txt .md | Moves to NAS/Pictures/2027 | notes.txt"));
    // Cancel leaves the file alone.
    w->editButton()->click();
    dialog = dialogOf(*w);
    dialog->subfolderField()->setText(QStringLiteral("Elsewhere"));
    dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    QTRY_VERIFY(!w->ruleDialog());
    QCOMPARE(rulesOnDisk().at(1), edited);
  }

  // The first rule that matches decides: moving a rule changes which items
  // each one takes.
  void reorderingAndRemovingFollowTheFirstMatch() {
    writeDocument({keep("*.iso"), toSubfolder(ItemKind::file, "Files"),
                   toSubfolder(ItemKind::folder, "Folders")});
    auto w = window();
    QCOMPARE(rows(*w), (QStringList{"1 | *.iso | Stays local | debian.iso, ubuntu.iso",
                                    "2 | files | Moves to NAS/Files | notes.txt",
                                    "3 | folders | Moves to NAS/Folders | photos"}));
    select(*w, 0);
    QVERIFY(!w->upButton()->isEnabled());
    w->downButton()->click();
    QCOMPARE(rulesOnDisk().at(1), keep("*.iso"));
    QCOMPARE(rows(*w).at(0),
             QStringLiteral("1 | files | Moves to NAS/Files | debian.iso, notes.txt, ubuntu.iso"));
    QCOMPARE(rows(*w).at(1), QStringLiteral("2 | *.iso | Stays local | No items"));
    QCOMPARE(w->ruleList()->currentItem()->text(0), QStringLiteral("2"));  // it follows the rule
    w->upButton()->click();
    QCOMPARE(rulesOnDisk().at(0), keep("*.iso"));

    select(*w, 2);
    QVERIFY(!w->downButton()->isEnabled());
    MessageBox::setNextAnswer(false);
    w->removeButton()->click();
    QCOMPARE(rulesOnDisk().size(), 3u);
    MessageBox::setNextAnswer(true);
    w->removeButton()->click();
    QCOMPARE(MessageBox::shown().last(),
             QStringLiteral("Remove rule 3?\nfolders · Moves to NAS/Folders. The items it matches "
                            "then follow the rules after it."));
    QCOMPARE(rulesOnDisk(),
             (std::vector<DownloadRule>{keep("*.iso"), toSubfolder(ItemKind::file, "Files")}));
    QCOMPARE(w->restLabel()->text(),
             QStringLiteral("Anything else moves to the NAS folder: 1 item now (photos)."));
  }

  void aRuleThatCannotBeUsedIsRefusedInItsDialog_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("extensions");
    QTest::addColumn<int>("action");  // 0 keep, 1 subfolder, 2 another folder
    QTest::addColumn<QString>("subfolder");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("nothing to match")
        << ""
        << "" << 0 << ""
        << "This rule matches nothing: it needs a pattern, extensions or a kind.";
    QTest::newRow("an unclosed set")
        << "[abc"
        << "" << 0 << ""
        << "This rule has a pattern that has a \"[\" without its \"]\".";
    QTest::newRow("a slash in the pattern")
        << "a/b"
        << "" << 0 << ""
        << "This rule has a pattern that has a \"/\", which no name holds.";
    QTest::newRow("a subfolder leaving the NAS folder")
        << "*.iso"
        << "" << 1 << "Videos/../.."
        << "This rule has the subfolder \"Videos/../..\", which leaves the NAS folder.";
    QTest::newRow("an absolute subfolder")
        << "*.iso"
        << "" << 1 << "/mnt/x"
        << "This rule has the subfolder \"/mnt/x\", which begins with \"/\"; it must be a path "
           "inside the NAS folder.";
    QTest::newRow("no subfolder") << "*.iso"
                                  << "" << 1 << ""
                                  << "This rule moves to a subfolder but names none.";
    QTest::newRow("a hidden subfolder")
        << ""
        << "mkv" << 1 << ".cache"
        << "This rule has the subfolder \".cache\", whose folder \".cache\" would be hidden.";
    QTest::newRow("no other folder chosen") << "*.iso"
                                            << "" << 2 << ""
                                            << "Choose the other NAS folder, or another action.";
  }

  void aRuleThatCannotBeUsedIsRefusedInItsDialog() {
    QFETCH(QString, pattern);
    QFETCH(QString, extensions);
    QFETCH(int, action);
    QFETCH(QString, subfolder);
    QFETCH(QString, sentence);
    auto w = window();
    w->addButton()->click();
    RuleDialog* dialog = dialogOf(*w);
    dialog->patternField()->setText(pattern);
    dialog->extensionsField()->setText(extensions);
    (action == 0   ? dialog->keepLocalButton()
     : action == 1 ? dialog->subfolderButton()
                   : dialog->folderButton())
        ->click();
    dialog->subfolderField()->setText(subfolder);
    dialog->saveButton()->click();
    QVERIFY(dialog->problemLabel()->isVisible());
    QCOMPARE(dialog->problemLabel()->text(), sentence);
    QVERIFY(w->ruleDialog());  // still open, the fields as typed
    QCOMPARE(dialog->patternField()->text(), pattern);
    QVERIFY(!fs::exists(file_));
    if (QByteArray(QTest::currentDataTag()) == "an unclosed set")
      larkferry::test::saveScreenshot(*dialog, QStringLiteral("rules-refused"));
  }

  void anotherNasFolderIsChosenAndValidatedAsTheNasFolder() {
    auto w = window();
    w->addButton()->click();
    RuleDialog* dialog = dialogOf(*w);
    dialog->patternField()->setText(QStringLiteral("*.iso"));
    dialog->folderButton()->click();
    QVERIFY(dialog->chooseButton()->isEnabled());

    FolderDialog::setNextFolder(QStringLiteral("/home/me/Disk"));
    answers_.push_back({std::nullopt, QStringLiteral("/home/me/Disk is on a local disk.")});
    dialog->chooseButton()->click();
    QCOMPARE(FolderDialog::lastStart(), QStringLiteral("/media"));
    QTRY_VERIFY(dialog->problemLabel()->isVisible());
    QCOMPARE(dialog->problemLabel()->text(),
             QStringLiteral("/home/me/Disk cannot be a NAS folder: /home/me/Disk is on a local "
                            "disk."));
    QCOMPARE(dialog->folderField()->text(), QString());
    dialog->saveButton()->click();
    QCOMPARE(dialog->problemLabel()->text(),
             QStringLiteral("Choose the other NAS folder, or another action."));

    const NASDestination games{"/mnt/games/ISOs", "/mnt/games", "//nas/games", "smbfs"};
    FolderDialog::setNextFolder(QStringLiteral("/mnt/games/ISOs"));
    answers_.push_back({games, std::nullopt});
    dialog->chooseButton()->click();
    QTRY_VERIFY(dialog->saveButton()->isEnabled());
    QCOMPARE(dialog->folderField()->text(), QStringLiteral("/mnt/games/ISOs"));
    dialog->saveButton()->click();
    QTRY_VERIFY(!w->ruleDialog());
    QCOMPARE(checked_, (QStringList{"/home/me/Disk", "/mnt/games/ISOs"}));
    const DownloadRule toGames{
        .pattern = "*.iso", .action = DownloadRule::Action::moveToFolder, .folder = games};
    QCOMPARE(rulesOnDisk(), std::vector<DownloadRule>{toGames});
    QCOMPARE(rows(*w).at(0),
             QStringLiteral("1 | *.iso | Moves to /mnt/games/ISOs | debian.iso, ubuntu.iso"));
  }

  void aFileThatIsNotRulesIsShownAndReplacedOnlyWhenAsked() {
    writeText(file_, "{\"rules\": [}");
    auto w = window();
    QVERIFY(w->problemLabel()->isVisible());
    QVERIFY(w->problemLabel()->text().startsWith(QStringLiteral("The rules file ") +
                                                 QString::fromStdString(file_.string()) +
                                                 QStringLiteral(" is not valid JSON")));
    QVERIFY(w->problemLabel()->text().endsWith(
        QStringLiteral("Every download stays local until the rules are fixed.")));
    QCOMPARE(w->restLabel()->text(),
             QStringLiteral("Every download stays local until the rules file is fixed or "
                            "replaced."));
    QVERIFY(!w->addButton()->isEnabled());
    QVERIFY(w->replaceButton()->isVisible());
    larkferry::test::saveScreenshot(*w, QStringLiteral("rules-unreadable"));
    w->addRule();  // not even from outside the button
    QVERIFY(!w->ruleDialog());

    MessageBox::setNextAnswer(false);
    w->replaceButton()->click();
    QCOMPARE(readText(file_), "{\"rules\": [}");
    QVERIFY(MessageBox::shown().last().startsWith(QStringLiteral("Replace the rules file?\n")));

    MessageBox::setNextAnswer(true);
    w->replaceButton()->click();
    QVERIFY(!fs::exists(file_));
    QCOMPARE(readText(file_.string() + ".unreadable"), "{\"rules\": [}");
    QVERIFY(!w->problemLabel()->isVisible());
    QVERIFY(!w->replaceButton()->isVisible());
    QVERIFY(w->addButton()->isEnabled());
  }

  // A rule at fault in a file that is otherwise rules: shown with its
  // sentence, and it can be removed (or fixed) from the window.
  void aRuleAtFaultIsShownAndCanBeRemoved() {
    writeText(file_,
              "{\"rules\": [{\"pattern\": \"*.iso\", \"action\": \"keepLocal\"},\n"
              "           {\"pattern\": \"[a\", \"action\": \"keepLocal\"}]}");
    auto w = window();
    QCOMPARE(w->problemLabel()->text(),
             QStringLiteral("Rule 2 ([a) has a pattern that has a \"[\" without its \"]\". Every "
                            "download stays local until the rules are fixed."));
    QCOMPARE(rows(*w).at(1),
             QStringLiteral("2 | [a | Stays local | Nothing: this rule cannot be used"));
    QVERIFY(w->addButton()->isEnabled());
    // Another change is refused while the rule stands, with its sentence.
    select(*w, 0);
    MessageBox::setNextAnswer(true);
    w->downButton()->click();
    // The sentence names the rule where the change would put it.
    QCOMPARE(MessageBox::shown().last(),
             QStringLiteral("The rules were not saved\nRule 1 ([a) has a pattern that has a \"[\" "
                            "without its \"]\". Every download stays local until the rules are "
                            "fixed."));
    QCOMPARE(rulesOnDisk().at(0), keep("*.iso"));
    select(*w, 1);
    MessageBox::setNextAnswer(true);
    w->removeButton()->click();
    QCOMPARE(rulesOnDisk(), std::vector<DownloadRule>{keep("*.iso")});
    QVERIFY(!w->problemLabel()->isVisible());
  }

  // larkferryctl (or an editor) changed the file while the window had it:
  // nothing the window has not read is written over.
  void aFileChangedMeanwhileIsReadAgainNotWrittenOver() {
    writeDocument({keep("*.iso")});
    auto w = window();
    writeDocument({keep("*.iso"), toSubfolder(ItemKind::folder, "Photos")});
    w->addButton()->click();
    RuleDialog* dialog = dialogOf(*w);
    dialog->patternField()->setText(QStringLiteral("*.txt"));
    dialog->saveButton()->click();
    QCOMPARE(dialog->problemLabel()->text(),
             QStringLiteral("The rules file changed since this window read it, so nothing was "
                            "saved. It has been read again: make the change again."));
    QCOMPARE(rulesOnDisk().size(), 2u);
    QCOMPARE(rows(*w).size(), 2);
    // Saving again now writes: the window has read what it writes over.
    dialog->saveButton()->click();
    QTRY_VERIFY(!w->ruleDialog());
    QCOMPARE(rulesOnDisk().size(), 3u);
  }

  // The window follows the file as larkferryctl changes it.
  void aChangeOnDiskShowsWithoutAction() {
    auto w = window();
    writeDocument({keep("*.iso")});
    QTRY_COMPARE(rows(*w).size(), 1);
  }

  void keysMnemonicsAndAccessibleNames() {
    writeDocument({keep("*.iso")});
    auto w = window();
    QApplication::setActiveWindow(w.get());
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QCOMPARE(accessibleName(w->ruleList()), QStringLiteral("Rules"));
    QCOMPARE(w->addButton()->text(), QStringLiteral("&Add…"));
    // A mnemonic clicks its button a moment later, as a click shows.
    QTest::keyClick(w.get(), Qt::Key_A, Qt::AltModifier);
    QTRY_VERIFY(w->ruleDialog());
    RuleDialog* dialog = dialogOf(*w);
    QCOMPARE(accessibleName(dialog->patternField()), QStringLiteral("Name pattern"));
    QCOMPARE(accessibleName(dialog->extensionsField()), QStringLiteral("Extensions"));
    QCOMPARE(accessibleName(dialog->subfolderField()),
             QStringLiteral("Subfolder of the NAS folder"));
    QCOMPARE(accessibleName(dialog->folderField()), QStringLiteral("Other NAS folder"));
    QTRY_COMPARE(QApplication::focusWidget(), dialog->patternField());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("*.txt"));
    // Alt+S picks the subfolder; typing there and Return saves.
    QTest::keyClick(dialog, Qt::Key_S, Qt::AltModifier);
    QTRY_VERIFY(dialog->subfolderButton()->isChecked());
    QTRY_COMPARE(QApplication::focusWidget(), dialog->subfolderField());
    QTest::keyClicks(dialog->subfolderField(), QStringLiteral("Notes"));
    QTest::keyClick(dialog->subfolderField(), Qt::Key_Return);
    QTRY_VERIFY(!w->ruleDialog());
    QCOMPARE(rulesOnDisk().at(1), (DownloadRule{.pattern = "*.txt",
                                                .action = DownloadRule::Action::moveToSubfolder,
                                                .subfolder = "Notes"}));
    // Delete in the list removes the rule in hand, once confirmed.
    select(*w, 0);
    w->ruleList()->setFocus();
    MessageBox::setNextAnswer(true);
    QTest::keyClick(w->ruleList(), Qt::Key_Delete);
    QCOMPARE(rulesOnDisk().size(), 1u);
    larkferry::test::saveScreenshot(*w, QStringLiteral("rules-window"));
    // Return on a row edits it.
    QTest::keyClick(w->ruleList(), Qt::Key_Return);
    QTRY_VERIFY(w->ruleDialog());
    QCOMPARE(w->ruleDialog()->windowTitle(), QStringLiteral("Larkferry — Edit Rule 1"));
    QTest::keyClick(w->ruleDialog(), Qt::Key_Escape);
    QTRY_VERIFY(!w->ruleDialog());
  }

  // Through the application: Settings → Rules… opens the window on the
  // model's rules file, and a save reads the items' states again.
  void openedFromTheSettingsMenuOnTheModelsFile() {
    QTemporaryDir home;
    auto engine = std::make_shared<test::FakeEngine>();
    engine->setStatus(test::connectedStatus());
    test::FakeServices services(engine, home.path());
    test::writeSettings(home.path(), {"AutomaticDownloadsTransfer=false"});
    TransferModel model(services.take());
    LarkferryApp app(model, UpdaterSeams{});
    app.install();
    model.start();
    QTRY_VERIFY(!model.busy());
    QCOMPARE(app.actions().rules->text(), QStringLiteral("&Rules…"));
    app.actions().rules->trigger();
    RulesWindow* rules = app.rulesWindow();
    QVERIFY(rules);
    QVERIFY(rules->isVisible());
    QCOMPARE(rules->windowTitle(), QStringLiteral("Larkferry — Rules"));
    QCOMPARE(rules->editor().file(), model.rulesFile());
    QCOMPARE(model.rulesFile(),
             fs::path(home.path().toStdString()) / ".config" / "Larkferry" / "rules.json");
    engine->clearCalls();
    rules->addButton()->click();
    RuleDialog* dialog = rules->ruleDialog();
    QVERIFY(dialog);
    dialog->patternField()->setText(QStringLiteral("*.iso"));
    dialog->keepLocalButton()->click();
    dialog->saveButton()->click();
    QCOMPARE(readRulesDocument(model.rulesFile()).rules, std::vector<DownloadRule>{keep("*.iso")});
    QTRY_VERIFY(engine->count(test::FakeEngine::Call::Kind::items) > 0);
    QVERIFY(model.activity().last().endsWith(QStringLiteral("Rules saved.")));
    // The re-download setting, in the settings file the engine reads.
    QVERIFY(rules->redownloadsField()->isChecked());
    rules->redownloadsField()->click();
    QVERIFY(!model.view().removesIdenticalRedownloads);
    const fs::path settings =
        fs::path(home.path().toStdString()) / ".config" / "Larkferry" / "Larkferry.conf";
    QVERIFY(readText(settings).find("RemoveIdenticalRedownloads=false") != std::string::npos);
    // Another NAS folder is validated by the engine, on the worker thread.
    rules->addButton()->click();
    dialog = rules->ruleDialog();
    dialog->folderButton()->click();
    FolderDialog::setNextFolder(QStringLiteral("/mnt/games"));
    dialog->chooseButton()->click();
    QTRY_COMPARE(dialog->folderField()->text(), QStringLiteral("/mnt/games"));
    dialog->close();
  }
};

QTEST_MAIN(RulesWindowTest)
#include "rules_window_test.moc"
