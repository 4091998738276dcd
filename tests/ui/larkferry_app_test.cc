// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop side over a real TransferModel and a scripted engine: the menu
// follows the model, the commands reach it, and every quit path is guarded.

#include "ui/larkferry_app.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>

#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"
#include "ui/dialogs.h"
#include "ui/ui_test_support.h"

using namespace larkferry;
using namespace larkferry::ui;
using Kind = larkferry::test::FakeEngine::Call::Kind;

namespace {

// An updater reduced to what the application asks of it.
struct Updater {
  // Read through the seams on each call, so a test may flip it after the application is built;
  // update() then makes the menu catch up.
  bool canCheck = true;
  bool installing = false;
  // Nothing in this struct runs it. A test plays the updater and either calls the action or drops
  // it.
  std::function<void()> pending;  // finishWhenIdle keeps one action
  int checks = 0;

  // The lambdas hold this object's address, not copies of its fields, so the Updater must stay in
  // place for as long as the application uses the seams.
  UpdaterSeams seams() {
    return UpdaterSeams{
        .canCheck = [this] { return canCheck; },
        .installing = [this] { return installing; },
        .finishWhenIdle = [this](std::function<void()> a) { pending = std::move(a); },
        .check = [this] { ++checks; },
    };
  }
};

}  // namespace

class LarkferryAppTest : public QObject {
  Q_OBJECT

  QTemporaryDir home_;
  std::shared_ptr<test::FakeEngine> engine_;
  std::unique_ptr<test::FakeServices> services_;
  std::unique_ptr<TransferModel> model_;
  Updater updater_;
  // Declared after the model and the updater it refers to, so it is also destroyed before them if
  // cleanup() has not reset it.
  std::unique_ptr<LarkferryApp> app_;
  // Counts runs of the quit action, which replaces really leaving the process.
  int quits_ = 0;

  // A started model, connected, automatic transfers off (no pass at start).
  void startModel() {
    model_->start();
    // The first status arrives after start() has returned, so both waits let the event loop run.
    // Tests may read status() freely once this helper has passed.
    QTRY_VERIFY(!model_->busy());
    QTRY_VERIFY(model_->status().has_value());
  }

  // A manual pass held inside the engine: the model is busy until release().
  void holdAPass() {
    // Holding comes before run(); the other way round, the pass could be over before anyone looks
    // at it.
    engine_->holdPasses();
    model_->run(PassKind::now);
    // Waits until the engine has really entered the pass, so what follows happens in the middle of
    // it and not before it.
    QVERIFY(engine_->waitForPass());
    QVERIFY(model_->busy());
  }

 private slots:
  void init() {
    QVERIFY(home_.isValid());
    engine_ = std::make_shared<test::FakeEngine>();
    engine_->setStatus(test::connectedStatus());
    services_ = std::make_unique<test::FakeServices>(engine_, home_.path());
    // Written before the model exists, so that it finds automatic transfers off and starts no pass
    // that would disturb the counts and busy checks.
    test::writeSettings(home_.path(), {"AutomaticDownloadsTransfer=false"});
    model_ = std::make_unique<TransferModel>(services_->take());
    // Assigned in place: the fields go back to their defaults while the address that the seams
    // capture on the next line stays the same.
    updater_ = Updater{};
    app_ = std::make_unique<LarkferryApp>(*model_, updater_.seams());
    quits_ = 0;
    app_->setQuitAction([this] { ++quits_; });
    app_->install();
    // The list of shown boxes is static and outlives each test. Clearing it last lets the tests
    // compare its size with exact numbers.
    MessageBox::shown().clear();
  }

  // Also has to work after a test that stopped halfway with a pass still held. Holding is switched
  // off and the pass released first, or the wait for an idle model would run into its timeout. The
  // application goes before the model because it was built on a reference to it.
  void cleanup() {
    engine_->holdPasses(false);
    engine_->release();
    QTRY_VERIFY(!model_->busy());
    app_.reset();
    model_.reset();
  }

  // No tray here (offscreen). A status that asks nothing of the user opens
  // no window: not at every login.
  void noTrayAndNothingToDoOpensNoWindow() {
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    startModel();
    QVERIFY(!app_->activityWindow());
  }

  // Without a tray the window opens by itself when the user has something to
  // do, once each time that starts: closed meanwhile, it stays closed.
  void noTrayOpensTheWindowWhenTheUserIsNeeded_data() {
    QTest::addColumn<QString>("need");
    QTest::newRow("the first run: no NAS folder") << "no folder";
    QTest::newRow("a status that cannot be read") << "status error";
    QTest::newRow("an item that needs attention") << "refused";
  }
  void noTrayOpensTheWindowWhenTheUserIsNeeded() {
    QFETCH(QString, need);
    const auto cause = [&](bool on) {
      TransferStatus status = test::connectedStatus();
      if (need == "no folder" && on)
        status.destination.reset();
      engine_->setStatus(status);
      engine_->setStatusError(need == "status error" && on
                                  ? std::optional<std::string>("The journal could not be read.")
                                  : std::nullopt);
      ItemState refused;
      refused.name = "old.iso";
      refused.kind = ItemState::Kind::refused;
      refused.reason = "old.iso could not be read.";
      engine_->setItems(need == "refused" && on ? std::vector<ItemState>{refused}
                                                : std::vector<ItemState>{});
    };
    const auto read = [this] {
      const int before = engine_->count(Kind::status);
      model_->refresh();
      QTRY_VERIFY(engine_->count(Kind::status) > before);
      QTest::qWait(50);
    };
    cause(true);
    model_->start();
    QTRY_VERIFY(!model_->busy());
    QTRY_VERIFY(app_->activityWindow() && app_->activityWindow()->isVisible());
    app_->activityWindow()->close();
    read();
    QVERIFY(LarkferryApp::needsUser(app_->viewState()));
    QVERIFY(!app_->activityWindow()->isVisible());  // the same need: not again
    cause(false);
    read();
    QVERIFY(!LarkferryApp::needsUser(app_->viewState()));
    QVERIFY(!app_->activityWindow()->isVisible());
    cause(true);
    read();
    QTRY_VERIFY(app_->activityWindow()->isVisible());  // a new need
  }

  void menuAndTooltipFollowTheModel() {
    QCOMPARE(app_->trayToolTip(), QStringLiteral("Larkferry — Checking Downloads…"));
    QVERIFY(!app_->actions().localItemsLine->isVisible());
    startModel();
    QCOMPARE(app_->trayToolTip(), QStringLiteral("Larkferry — ") + model_->statusMessage());
    QCOMPARE(app_->trayIcon().toolTip(), app_->trayToolTip());
    QCOMPARE(app_->actions().statusLine->iconText(), model_->statusMessage());
    QVERIFY(app_->actions().localItemsLine->isVisible());
    QVERIFY(app_->actions().openNAS->isEnabled());
    QVERIFY(!app_->actions().automatic->isChecked());
    holdAPass();
    QVERIFY(!app_->actions().moveNow->isEnabled());
    QVERIFY(app_->actions().quit->isEnabled());  // it asks first
    engine_->release();
    QTRY_VERIFY(app_->actions().moveNow->isEnabled());
    engine_->setStatus(test::disconnectedStatus());
    model_->refresh();
    QTRY_VERIFY(!app_->actions().openNAS->isEnabled());
    QVERIFY(app_->actions().reconnect->isEnabled());
    QCOMPARE(app_->viewState().indicator, TransferIndicator::disconnected);
  }

  void togglesWriteThroughTheModel() {
    startModel();
    app_->actions().automatic->trigger();
    QVERIFY(model_->automatic());
    QVERIFY(app_->actions().automatic->isChecked());
    app_->actions().startAtLogin->trigger();
    QTRY_VERIFY(services_->loginItem->on);
    QVERIFY(app_->actions().startAtLogin->isChecked());
    // The notification settings, in the Settings menu: problems on, moves off at first.
    QVERIFY(app_->actions().notifyProblems->isChecked());
    QVERIFY(!app_->actions().notifyMoves->isChecked());
    app_->actions().notifyMoves->trigger();
    QVERIFY(model_->notifiesMoves());
    QVERIFY(app_->actions().notifyMoves->isChecked());
    app_->actions().notifyProblems->trigger();
    QVERIFY(!model_->notifies());
    QVERIFY(!app_->actions().notifyProblems->isChecked());
  }

  // Monochrome: the tray icon all in the palette's text colour (no tray host
  // here takes icons by name, so it is drawn), its shape the same; and back.
  void aMonochromeTrayIcon() {
    startModel();
    const QImage colour = app_->trayIcon().icon().pixmap(22).toImage();
    app_->actions().monochromeIcon->trigger();
    QVERIFY(model_->monochromeTrayIcon());
    QVERIFY(app_->actions().monochromeIcon->isChecked());
    const QImage mono = app_->trayIcon().icon().pixmap(22).toImage();
    const QRgb ink = QGuiApplication::palette().color(QPalette::WindowText).rgb();
    int inked = 0;
    for (int y = 0; y < 22; ++y) {
      for (int x = 0; x < 22; ++x) {
        QCOMPARE(mono.pixelColor(x, y).alpha(), colour.pixelColor(x, y).alpha());
        if (mono.pixelColor(x, y).alpha() == 255) {
          QCOMPARE(mono.pixel(x, y) | 0xff000000, ink | 0xff000000);
          ++inked;
        }
      }
    }
    QVERIFY(inked > 40);
    app_->actions().monochromeIcon->trigger();
    QVERIFY(!model_->monochromeTrayIcon());
    QCOMPARE(app_->trayIcon().icon().pixmap(22).toImage(), colour);
  }

  void quitWhileIdle() {
    startModel();
    QCOMPARE(app_->requestQuit(QuitSource::menu), QuitStep::now);
    QCOMPARE(quits_, 1);
    QVERIFY(MessageBox::shown().isEmpty());
  }

  // "Keep Moving": the copy goes on and the application stays.
  void quitWhileCopyingKeepMoving() {
    startModel();
    engine_->setPassItems({{"big.iso", 1'000'000'000, {}, true}});
    model_->run(PassKind::now);
    QTRY_VERIFY(model_->copying());
    MessageBox::setNextAnswer(false);
    QCOMPARE(app_->requestQuit(QuitSource::menu), QuitStep::ask);
    QCOMPARE(MessageBox::shown().size(), 1);
    QVERIFY(MessageBox::shown()[0].startsWith("A transfer is running\n"));
    QVERIFY(!model_->stopRequested());
    QTest::qWait(50);
    QVERIFY(engine_->copyingUntilStopped());
    QCOMPARE(quits_, 0);
    model_->stopTransfer();
    QTRY_VERIFY(!model_->busy());
    QCOMPARE(quits_, 0);
  }

  // Quit while a pass holds no item (its scan, its status read): nothing to
  // ask; it quits as soon as the pass has ended.
  void quitBetweenItemsWaitsWithoutAsking() {
    startModel();
    holdAPass();
    QCOMPARE(app_->requestQuit(QuitSource::menu), QuitStep::later);
    QVERIFY(MessageBox::shown().isEmpty());
    QVERIFY(model_->stopRequested());
    QCOMPARE(quits_, 0);
    engine_->release();
    QTRY_COMPARE(quits_, 1);
  }

  // Ctrl+Q during a copy opens the real question; "Stop and Quit" stops the
  // item in hand, which stays in Downloads, and the application quits.
  void ctrlQDuringACopyStopsAndQuits() {
    startModel();
    app_->showActivity();  // no tray, nothing to do: not open by itself
    engine_->setPassItems({{"big.iso", 1'000'000'000, {}, true}});
    model_->run(PassKind::now);
    QTRY_VERIFY(model_->copying());
    ActivityWindow* window = app_->activityWindow();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QStringList buttons;
    QTimer::singleShot(100, [&buttons] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      QCOMPARE(box->text(), QStringLiteral("A transfer is running"));
      for (QAbstractButton* button : box->buttons())
        buttons << button->text();
      test::saveScreenshot(*box, QStringLiteral("quit-question"));
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == QStringLiteral("Stop and Quit"))
          button->click();
      }
    });
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Keep Moving", "Stop and Quit"}));
    QTRY_COMPARE(quits_, 1);
    QCOMPARE(engine_->stopsSeen(), 1);
    QVERIFY(
        model_->activity().join('\n').contains("Stopped moving big.iso. It stays in Downloads."));
  }

  // "Stop This Transfer" in the window and the menu: enabled while an item is
  // in hand, and its press stops it. The tooltip shows the item's rate and
  // time left meanwhile.
  void stopThisTransfer() {
    startModel();
    app_->showActivity();  // no tray, nothing to do: not open by itself
    auto* button = app_->activityWindow()->findChild<QPushButton*>("buttonStopTransfer");
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Stop This Transfer"));
    QVERIFY(!button->isEnabled());
    QVERIFY(!app_->actions().stopTransfer->isEnabled());
    QVERIFY(app_->trayMenu().actions().contains(app_->actions().stopTransfer));
    engine_->setPassItems({{"big.iso", 1'000'000'000, {}, true}});
    model_->run(PassKind::now);
    QTRY_VERIFY(button->isEnabled());
    QVERIFY(app_->actions().stopTransfer->isEnabled());
    QTRY_VERIFY(app_->trayToolTip().contains(" left"));
    QVERIFY(
        app_->trayToolTip().startsWith("Larkferry — Transferring Downloads…\nCopying big.iso · "));
    QVERIFY(app_->trayToolTip().contains("MB/s · "));
    QVERIFY(app_->activityWindow()->progressDetailLabel()->text().contains("MB/s · "));
    test::saveScreenshot(*app_->activityWindow(), QStringLiteral("activity-stop-transfer"));
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isEnabled());  // asked once
    QTRY_VERIFY(!model_->busy());
    QCOMPARE(engine_->stopsSeen(), 1);
    QCOMPARE(quits_, 0);
    QCOMPARE(app_->trayToolTip(), "Larkferry — " + model_->statusMessage());
  }

  // "Pause Transfers" from the tray menu, its three lengths, "Resume
  // Transfers" in its place while paused; Move Now asks to resume.
  void pauseFromTheMenu() {
    startModel();
    app_->showActivity();  // no tray, nothing to do: not open by itself
    Actions& a = app_->actions();
    QVERIFY(app_->trayMenu().actions().contains(a.pauseTransfers));
    QCOMPARE(a.pauseTransfers->text(), QStringLiteral("&Pause Transfers"));
    QCOMPARE(a.pauseMenu->actions(),
             (QList<QAction*>{a.pauseHour, a.pauseTomorrow, a.pauseUntilResumed}));
    QVERIFY(a.pauseTransfers->isVisible());
    QVERIFY(!a.resume->isVisible());

    a.pauseHour->trigger();
    const QDateTime until = *model_->view().pausedUntil;
    QVERIFY(std::abs(QDateTime::currentDateTime().secsTo(until) - 3600) <= 2);
    QCOMPARE(a.statusLine->text(), pausedLine(until, QDateTime::currentDateTime()));
    QVERIFY(app_->trayToolTip().startsWith("Larkferry — Paused until"));
    QCOMPARE(app_->viewState().indicator, TransferIndicator::paused);
    QVERIFY(!a.pauseTransfers->isVisible());
    QVERIFY(a.resume->isVisible());

    // Move Now while paused: one question, which resumes and moves.
    const int runs = engine_->count(Kind::run);
    MessageBox::setNextAnswer(false);
    a.moveNow->trigger();
    QVERIFY(MessageBox::shown().last().startsWith(
        "Resume transfers and move completed downloads now?\nPaused until"));
    QVERIFY(model_->view().transfersPaused);
    QCOMPARE(engine_->count(Kind::run), runs);
    MessageBox::setNextAnswer(true);
    a.moveNow->trigger();
    QVERIFY(!model_->view().transfersPaused);
    QCOMPARE(app_->viewState().indicator, TransferIndicator::connected);
    QTRY_COMPARE(engine_->count(Kind::run), runs + 1);
    QTRY_VERIFY(!model_->busy());
    QVERIFY(a.pauseTransfers->isVisible());

    a.pauseTomorrow->trigger();
    QCOMPARE(model_->view().pausedUntil,
             std::optional<QDateTime>(QDateTime(QDate::currentDate().addDays(1), QTime(0, 0))));
    QCOMPARE(a.statusLine->text(), QStringLiteral("Paused until tomorrow"));
    a.resume->trigger();
    QVERIFY(!model_->view().transfersPaused);
    a.pauseUntilResumed->trigger();
    QCOMPARE(model_->view().pausedUntil, std::optional<QDateTime>());
    QCOMPARE(a.statusLine->text(), QStringLiteral("Transfers paused"));
    app_->showActivity();
    QCOMPARE(app_->activityWindow()->statusLabel()->text(), QStringLiteral("Transfers paused"));
  }

  void quitWhileAnUpdateWaitsIsDeferred() {
    startModel();
    holdAPass();
    updater_.installing = true;
    bool relaunched = false;
    updater_.pending = [&relaunched] { relaunched = true; };
    QCOMPARE(app_->requestQuit(QuitSource::menu), QuitStep::later);
    QVERIFY(MessageBox::shown().isEmpty());
    QVERIFY(updater_.pending);  // the quit's action replaced the relaunch
    engine_->release();
    QTRY_VERIFY(!model_->busy());
    std::exchange(updater_.pending, nullptr)();  // the updater runs its idle action
    QTRY_COMPARE(quits_, 1);
    QVERIFY(!relaunched);
  }

  // The update gives up (its idle action is dropped): the quit still happens.
  void quitSurvivesAnAbortedUpdate() {
    startModel();
    holdAPass();
    updater_.installing = true;
    QCOMPARE(app_->requestQuit(QuitSource::menu), QuitStep::later);
    updater_.installing = false;
    updater_.pending = nullptr;
    engine_->release();
    QTRY_COMPARE(quits_, 1);
  }

  // SIGTERM during a pass: the rest of the pass waits, the item in hand
  // finishes, then the application quits.
  void signalDuringAPass() {
    startModel();
    holdAPass();
    QCOMPARE(app_->requestQuit(QuitSource::signal), QuitStep::later);
    QVERIFY(model_->stopRequested());
    QVERIFY(MessageBox::shown().isEmpty());
    QCOMPARE(quits_, 0);
    engine_->release();
    QTRY_COMPARE(quits_, 1);
  }

  // An open confirmation is no work in hand: a signal quits at once (the
  // dialog closes with the application) and no pass starts after it.
  void signalDuringTheConfirmationQuitsAtOnce() {
    startModel();
    model_->holdForDialog(true);
    QVERIFY(model_->busy());
    QCOMPARE(app_->requestQuit(QuitSource::signal), QuitStep::now);
    QCOMPARE(quits_, 1);
    model_->holdForDialog(false);
    const int runs = engine_->count(Kind::run);
    model_->run(PassKind::now);
    QTest::qWait(50);
    QCOMPARE(engine_->count(Kind::run), runs);
  }

  // With no settings for login items on this desktop, the autostart entry
  // opens in a text editor: a real program, found on PATH, started with it.
  void loginItemsOpensTheEntryInAnEditor() {
    QTemporaryDir bin;
    const QString ran = bin.path() + QStringLiteral("/ran");
    QFile editor(bin.path() + QStringLiteral("/mousepad"));
    QVERIFY(editor.open(QIODevice::WriteOnly));
    editor.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(ran).toUtf8());
    editor.close();
    editor.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("PATH", bin.path().toUtf8());
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");  // no GNOME settings program on this PATH
    services_->loginItem->location = home_.path() + QStringLiteral("/larkferry.desktop");
    QFile entry(services_->loginItem->location);
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.close();
    app_->actions().loginItems->trigger();
    QTRY_VERIFY(QFile::exists(ran));
    QFile out(ran);
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll().trimmed(), services_->loginItem->location.toUtf8());
    QVERIFY(MessageBox::shown().isEmpty());
    // No editor either: the alert says where the entry is.
    QVERIFY(QFile::remove(editor.fileName()));
    MessageBox::setNextAnswer(true);
    app_->actions().loginItems->trigger();
    QCOMPARE(MessageBox::shown().size(), 1);
    QVERIFY(MessageBox::shown()[0].contains(services_->loginItem->location));
    qputenv("PATH", path);
    qputenv("XDG_CURRENT_DESKTOP", desktop);
  }

  void activityWindowIsReused() {
    app_->showActivity();
    ActivityWindow* first = app_->activityWindow();
    app_->showActivity();
    QCOMPARE(app_->activityWindow(), first);
    QCOMPARE(first->size(), QSize(740, 570));
    first->close();
    QVERIFY(!first->isVisible());
    QCOMPARE(quits_, 0);  // closing the last window does not quit
    app_->actions().activity->trigger();
    QCOMPARE(app_->activityWindow(), first);
    QVERIFY(first->isVisible());
  }

  void copyLog() {
    startModel();
    model_->append(QStringLiteral("first"));
    model_->append(QStringLiteral("second"));
    app_->actions().copyLog->trigger();
    // Taken from the model instead of written out, since the log may hold lines of its own besides
    // the two appended. Lines "a" and "b" must be copied as "a\nb", with no break at the end.
    const QStringList lines = model_->activity();
    QCOMPARE(QGuiApplication::clipboard()->text(), lines.join('\n'));
    QVERIFY(!QGuiApplication::clipboard()->text().endsWith('\n'));
  }

  void moveNowAsksFirst() {
    startModel();
    // Later counts are compared with this baseline, so runs from the start of the model would not
    // matter.
    const int runs = engine_->count(Kind::run);
    MessageBox::setNextAnswer(false);
    app_->actions().moveNow->trigger();
    QVERIFY(!model_->busy());
    QCOMPARE(MessageBox::shown().size(), 1);
    QVERIFY(MessageBox::shown()[0].startsWith("Move completed downloads to your NAS now?\n"));
    // A refused question must start nothing; the pause lets a stray run reach the engine before
    // the count is compared.
    QTest::qWait(50);
    QCOMPARE(engine_->count(Kind::run), runs);
    MessageBox::setNextAnswer(true);
    app_->actions().moveNow->trigger();
    QTRY_COMPARE(engine_->count(Kind::run), runs + 1);
    const auto calls = engine_->calls();
    // Searched from the back because other calls, such as a status query, may follow the run.
    const auto lastRun = std::find_if(calls.rbegin(), calls.rend(),
                                      [](const auto& call) { return call.kind == Kind::run; });
    QCOMPARE(lastRun->pass, PassKind::now);
  }

  void chooseDestination() {
    startModel();
    const QString folder = home_.path() + QStringLiteral("/nas");
    FolderDialog::setNextFolder(folder);
    app_->actions().chooseFolder->trigger();
    QTRY_VERIFY(model_->activity().join('\n').contains("NAS destination: " + folder));
    QVERIFY(!model_->busy());
    // It opened in the NAS folder in force (which does not exist here), else
    // in the GVFS folder, /media or /.
    QVERIFY(!FolderDialog::lastStart().isEmpty());

    engine_->setDestinationError(std::string("This folder is not on a network share."));
    FolderDialog::setNextFolder(folder);
    MessageBox::setNextAnswer(true);
    app_->actions().chooseFolder->trigger();
    QTRY_COMPARE(MessageBox::shown().size(), 1);
    QCOMPARE(
        MessageBox::shown()[0],
        QStringLiteral("Could not select this NAS folder\nThis folder is not on a network share."));
    QVERIFY(!model_->busy());

    // Cancelled: nothing happens.
    const int calls = engine_->count(Kind::setDestination);
    FolderDialog::setNextFolder(std::nullopt);
    app_->actions().chooseFolder->trigger();
    QTest::qWait(50);
    QCOMPARE(engine_->count(Kind::setDestination), calls);
  }

  void timingSavesAndCloses() {
    startModel();
    app_->actions().timing->trigger();
    QPointer<TimingWindow> window = app_->timingWindow();
    QVERIFY(window);
    QCOMPARE(window->waitField()->text(), QStringLiteral("60"));
    QCOMPARE(window->intervalField()->text(), QStringLiteral("15"));
    // Out of range: Save waits, the window stays with its texts.
    window->waitField()->setText(QStringLiteral("10081"));
    QVERIFY(!window->saveButton()->isEnabled());
    window->saveButton()->click();
    QVERIFY(window && window->isVisible());
    QCOMPARE(model_->waitMinutes(), 60.0);
    window->waitField()->setText(QStringLiteral(" 30 "));
    window->intervalField()->setText(QStringLiteral("10"));
    window->saveButton()->click();
    QCOMPARE(model_->waitMinutes(), 30.0);
    QCOMPARE(model_->checkSeconds(), 10.0);
    QTRY_VERIFY(!window);  // closed and gone
    // Never reused: the next one starts from the values in force.
    app_->showSettings();
    QVERIFY(app_->timingWindow());
    QCOMPARE(app_->timingWindow()->waitField()->text(), QStringLiteral("30"));
    app_->timingWindow()->close();
  }

  void helpText() {
    const QStringList paragraphs = ui::helpText().split(QStringLiteral("\n\n"));
    QCOMPARE(paragraphs.size(), 5);
    QVERIFY(paragraphs[3].contains("If the system needs you to sign in again"));
    QVERIFY(paragraphs[4].startsWith("The tray icon is a green drive"));
    QVERIFY(!ui::helpText().contains("Mac"));
    QVERIFY(!ui::helpText().endsWith('\n'));
    MessageBox::setNextAnswer(true);
    startModel();
    holdAPass();  // also while busy
    QVERIFY(app_->actions().help->isEnabled());
    app_->actions().help->trigger();
    QCOMPARE(MessageBox::shown(), QStringList{ui::helpTitle() + '\n' + ui::helpText()});
  }

  void checkForUpdates() {
    updater_.canCheck = false;
    // canCheck has no change signal, so the menu shows the new value after update() has read it
    // again. The action is enabled before it is triggered because Qt ignores trigger() on a
    // disabled action.
    app_->update();
    QVERIFY(!app_->actions().checkForUpdates->isEnabled());
    updater_.canCheck = true;
    app_->update();
    app_->actions().checkForUpdates->trigger();
    QCOMPARE(updater_.checks, 1);
  }
};

QTEST_MAIN(LarkferryAppTest)
#include "larkferry_app_test.moc"
