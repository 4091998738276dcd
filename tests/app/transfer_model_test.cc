// SPDX-License-Identifier: GPL-3.0-or-later
// The model's state machine over the fake engine, with a running event loop:
// settings, start, the guards, the log, pause and resume, system events,
// notifications, and the seams the windows use.

#include "app/transfer_model.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <memory>
#include <ranges>
#include <thread>

#include "app/nas_reconnect.h"
#include "qt_support/fake_engine.h"
#include "qt_support/fake_services.h"

using larkferry::ItemState;
using larkferry::NASReconnect;
using larkferry::PassKind;
using larkferry::TransferModel;
using larkferry::TransferSummary;
using larkferry::test::FakeEngine;
using larkferry::test::FakeServices;
using Kind = FakeEngine::Call::Kind;

namespace {

// The sentence a manual pass leaves behind when the engine never opened. The text must match the
// model's word for word, since the log, the last result and the status error are all compared with
// it.
const QString kUnavailable =
    "The transfer engine is unavailable. Reopen the app after resolving the setup error.";
// The log's first line after a successful start. Its 60 is the default wait, so this text fits
// only a model with no stored wait.
const QString kStartLine =
    "Local Downloads stays on this computer. Automatic transfers wait 60 minutes; open items are "
    "left alone.";

// The mount point handed to connectedStatus when a test changes nothing but the item count.
const std::string kMountPoint = "/run/user/0/gvfs/smb-share:server=nas,share=share";

// The log line without its time stamp.
QString message(const QString& line) {
  // Takes everything after the first double space, so "12:34:56  Moved a." gives "Moved a." and
  // later double spaces in the message survive. A line without a double space gives an empty
  // string.
  return line.section(QStringLiteral("  "), 1);
}

}  // namespace

class TransferModelTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> home_;
  // Shared with the services and, in some tests, with a callback or a helper thread, so the fake
  // lives as long as its last user.
  std::shared_ptr<FakeEngine> engine_;
  // Kept after take() so that tests can still reach the fakes the model uses: events, notifier,
  // inhibitor and login item.
  std::unique_ptr<FakeServices> services_;
  std::unique_ptr<TransferModel> model_;

  // A model over the fake engine; `settings` go into its settings file first.
  TransferModel& makeModel(const QStringList& settings = {},
                           std::unique_ptr<NASReconnect> reconnect = nullptr) {
    // The file has to exist before the model is built, because the model answers for its settings
    // without being started. An empty list writes no file, which is how the tests get the
    // defaults.
    if (!settings.isEmpty())
      larkferry::test::writeSettings(home_->path(), settings);
    services_ = std::make_unique<FakeServices>(engine_, home_->path(), std::move(reconnect));
    model_ = std::make_unique<TransferModel>(services_->take());
    return *model_;
  }

  // Starts the model and waits until the start reached the main thread.
  void startAndSettle(TransferModel& model) {
    // start() turns busy on before it returns, so the waits below cannot pass on the idle state
    // from before the start. If a wait times out, the macro leaves only this helper and records
    // the failure; the calling test carries on.
    model.start();
    // With automatic transfers on, busy drops when the start is done and rises again for the first
    // pass. This wait ends at either sign of progress, and the next one ends when the model is
    // idle.
    QTRY_VERIFY(!model.busy() || engine_->count(Kind::run) > 0);
    QTRY_VERIFY(!model.busy());
  }

  // The log in its own order, oldest first and without time stamps, so that tests can compare
  // whole texts.
  QStringList messages() const {
    QStringList out;
    for (const QString& line : model_->activity())
      out << message(line);
    return out;
  }

  // Finds the timer by its object name, so renaming it in the model makes this return null, and
  // the callers use the pointer without a check.
  QTimer* checkTimer() const { return model_->findChild<QTimer*>(QStringLiteral("checkTimer")); }

 private slots:
  // Qt Test runs this before each test function and before each row of a data-driven one, so no
  // state carries over. The connected status is only a starting point; tests that need another one
  // replace it before they start the model.
  void init() {
    home_ = std::make_unique<QTemporaryDir>();
    engine_ = std::make_shared<FakeEngine>();
    engine_->setStatus(larkferry::test::connectedStatus());
  }

  void cleanup() {
    // Must come first: destroying the model waits for the pass in hand, so a pass still held, for
    // instance after a failed check, would block the next line for good.
    engine_->holdPasses(false);
    // The model goes before the services and the engine it works with, and the folder with the
    // settings file goes last.
    model_.reset();
    services_.reset();
    engine_.reset();
    home_.reset();
  }

  // Stored texts on the left, effective values on the right. The wait is limited to 0 to 10080
  // minutes and the check interval to 5 to 3600 seconds.
  void clampingTable_data() {
    QTest::addColumn<QString>("storedWait");
    QTest::addColumn<QString>("storedInterval");
    QTest::addColumn<double>("wait");
    QTest::addColumn<double>("interval");
    QTest::newRow("negative, below five") << "-5"
                                          << "1" << 0.0 << 5.0;
    QTest::newRow("zero, five") << "0"
                                << "5" << 0.0 << 5.0;
    QTest::newRow("twice the maximum") << "20160"
                                       << "7200" << 10080.0 << 3600.0;
    // Values that are not finite fall back to the defaults, 60 and 15. Infinity does not become
    // the upper limit of 3600.
    QTest::newRow("not a number, infinity") << "nan"
                                            << "inf" << 60.0 << 15.0;
    // Fractions inside the limits are kept, so 7.5 seconds must reach the timer as 7500
    // milliseconds.
    QTest::newRow("fractions") << "0.25"
                               << "7.5" << 0.25 << 7.5;
  }

  void clampingTable() {
    QFETCH(QString, storedWait);
    QFETCH(QString, storedInterval);
    QFETCH(double, wait);
    QFETCH(double, interval);
    TransferModel& model =
        makeModel({"AutomaticDownloadsTransfer=false", "DownloadsWaitMinutes=" + storedWait,
                   "DownloadsCheckSeconds=" + storedInterval});
    startAndSettle(model);
    QCOMPARE(model.waitMinutes(), wait);
    QCOMPARE(model.checkSeconds(), interval);
    QCOMPARE(checkTimer()->interval(), static_cast<int>(interval * 1000));
    // The stored texts stay as they are.
    QSettings stored(larkferry::test::settingsFile(home_->path()), QSettings::IniFormat);
    // Limiting happens on reading only: with "-5" stored the model reports 0, yet the file still
    // says "-5".
    QCOMPARE(stored.value("DownloadsWaitMinutes").toString(), storedWait);
    QCOMPARE(stored.value("DownloadsCheckSeconds").toString(), storedInterval);
  }

  void nothingStoredGivesDefaultsAndTheStartLine() {
    TransferModel& model = makeModel();
    QCOMPARE(model.lastResult(), QString("Waiting for the first check"));
    QCOMPARE(model.statusMessage(), QString("Checking Downloads…"));
    QVERIFY(model.automatic());
    QVERIFY(model.automaticallyReconnects());
    QCOMPARE(model.waitMinutes(), 60.0);
    QCOMPARE(model.checkSeconds(), 15.0);
    QCOMPARE(engine_->count(Kind::open), 0);  // creating the model touches nothing

    // The spy is created before start() because busy changes inside that call, and a later spy
    // would miss the first of the four signals.
    QSignalSpy busy(&model, &TransferModel::busyChanged);
    model.start();
    QVERIFY(model.busy());
    QTRY_COMPARE(engine_->count(Kind::run), 1);  // the first pass at once, no tick
    QTRY_VERIFY(!model.busy());
    QCOMPARE(messages().value(0), kStartLine);
    QVERIFY(model.activity().value(0).contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d  ")));
    QVERIFY(checkTimer()->isActive());
    QCOMPARE(checkTimer()->interval(), 15000);
    QCOMPARE(services_->events->watches, 1);
    QCOMPARE(model.status()->message, "NAS connected");
    QCOMPARE(model.indicator(), larkferry::TransferIndicator::connected);
    // true (start), false (started), true (the pass), false (its end)
    QCOMPARE(busy.size(), 4);
    // An automatic pass with nothing moved and nothing failed logs nothing.
    QCOMPARE(model.activity().size(), 1);
    QCOMPARE(model.lastResult(), QString::fromStdString(TransferSummary{}.description()));
    // The pass waited the user's wait, in seconds.
    for (const auto& call : engine_->calls()) {
      // Only passes are compared here. The default wait of 60 minutes has to arrive as 60 × 60 =
      // 3600 seconds.
      if (call.kind == Kind::run)
        QCOMPARE(call.waitSeconds, 3600.0);
    }
  }

  void storedBooleansReadByTheSharedRule_data() {
    QTest::addColumn<QString>("automaticText");
    QTest::addColumn<QString>("reconnectText");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<bool>("reconnects");
    QTest::newRow("number 0, a string") << "0"
                                        << "yes" << false << true;
    QTest::newRow("number 2, false") << "2"
                                     << "false" << true << false;
    QTest::newRow("true, a number") << "true"
                                    << "0" << true << false;
    QTest::newRow("false, true") << "false"
                                 << "true" << false << true;
  }

  void storedBooleansReadByTheSharedRule() {
    QFETCH(QString, automaticText);
    QFETCH(QString, reconnectText);
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=" + automaticText,
                                      "AutomaticallyReconnectNAS=" + reconnectText});
    QTEST(model.automatic(), "automatic");
    QTEST(model.automaticallyReconnects(), "reconnects");
  }

  void settingsChangesAreStored() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    // The start has read the status itself, so the checks below compare with this count and not
    // with zero.
    const int reads = engine_->count(Kind::status);
    model.setAutomatic(true);
    QCOMPARE(engine_->count(Kind::status), reads);  // nothing else happens
    model.setAutomaticallyReconnects(false);
    // Gives a read that was queued by mistake time to show up before the count is compared.
    QTest::qWait(50);
    QCOMPARE(engine_->count(Kind::status), reads);
    model.setAutomaticallyReconnects(true);  // switching it on reads the status
    QTRY_COMPARE(engine_->count(Kind::status), reads + 1);
    // A separate QSettings object reads the file, so the check covers what was stored and not just
    // what the model remembers. Automatic began as "false", which makes "true" proof of a write.
    QSettings stored(larkferry::test::settingsFile(home_->path()), QSettings::IniFormat);
    QCOMPARE(stored.value("AutomaticDownloadsTransfer").toString(), QString("true"));
    QCOMPARE(stored.value("AutomaticallyReconnectNAS").toString(), QString("true"));
  }

  // Whatever the umask, the settings are the user's alone: their folder
  // 0700 and every file in it 0600, one an earlier version left open too.
  void theSettingsAreTheUsersAlone_data() {
    QTest::addColumn<bool>("leftOpen");
    QTest::newRow("made here") << false;
    QTest::newRow("left open to all") << true;
  }
  void theSettingsAreTheUsersAlone() {
    QFETCH(bool, leftOpen);
    const QString file = larkferry::test::settingsFile(home_->path());
    const QString folder = QFileInfo(file).absolutePath();
    if (leftOpen) {
      larkferry::test::writeSettings(home_->path(), {"AutomaticDownloadsTransfer=false"});
      QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
      QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    }
    const mode_t umask = ::umask(0);
    {
      TransferModel& model = makeModel();
      startAndSettle(model);
      model.setAutomatic(false);
      model.applyTiming(30, 20);
      model_.reset();  // QSettings writes the file at the latest as it goes
    }
    ::umask(umask);
    const auto mode = [](const QString& path) {
      struct stat status {};
      return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                       : 01;
    };
    QCOMPARE(mode(folder), mode_t{0700});
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files, QStringList{QFileInfo(file).fileName()});
    for (const QString& name : files)
      QCOMPARE(mode(folder + QLatin1Char('/') + name), mode_t{0600});
    QSettings stored(file, QSettings::IniFormat);
    QCOMPARE(stored.value("DownloadsWaitMinutes").toString(), QString("30"));
  }

  void aTickWhileBusyDoesNothing() {
    // Set before the start, because the first pass follows the start at once and would otherwise
    // be over before the ticks below.
    engine_->holdPasses();
    TransferModel& model = makeModel();
    model.start();
    QTRY_VERIFY(engine_->passWaiting());
    QVERIFY(model.busy());
    // The inhibitor is held for as long as the pass runs and let go once at its end, which the
    // release count of 1 checks further down.
    QVERIFY(services_->inhibitor->held());
    QCOMPARE(services_->inhibitor->reason, QString("Verified Downloads transfer"));
    model.tick();
    model.tick();
    model.refresh();
    QTest::qWait(100);
    QCOMPARE(engine_->count(Kind::run), 1);
    engine_->holdPasses(false);
    QTRY_VERIFY(!model.busy());
    QVERIFY(!services_->inhibitor->held());
    QCOMPARE(services_->inhibitor->releases, 1);
    model.tick();  // the first tick after the pass's end starts the next one
    QTRY_COMPARE(engine_->count(Kind::run), 2);
    QTRY_VERIFY(!model.busy());
  }

  void everyEngineCallRunsOnOneWorkerThread() {
    TransferModel& model = makeModel();
    startAndSettle(model);
    model.refresh();
    // Three status reads add up as one at the start, one after the first automatic pass and one
    // for the refresh.
    QTRY_COMPARE(engine_->count(Kind::status), 3);
    const auto calls = engine_->calls();
    QVERIFY(calls.size() > 3);
    for (const auto& call : calls) {
      QVERIFY(call.thread == calls.front().thread);
      // Both checks are needed: the first shows that the calls share one thread, the second that
      // it is not the main thread.
      QVERIFY(call.thread != std::this_thread::get_id());
    }
  }

  // A metered connection holds automatic passes (WaitWhenMetered is on by
  // default) and the status line says why; a pass the user asks for runs; the
  // passes resume when the connection is no longer metered.
  void aMeteredConnectionHoldsAutomaticPassesOnly() {
    TransferModel& model = makeModel();
    services_->conditions->meteredNow = true;
    startAndSettle(model);
    QCOMPARE(services_->conditions->watches, 1);
    QCOMPARE(engine_->count(Kind::run), 0);  // not even the first pass
    QCOMPARE(model.statusMessage(), QString("Waiting: the network connection is metered"));
    model.tick();
    QTRY_VERIFY(!model.busy());
    QCOMPARE(engine_->count(Kind::run), 0);

    model.run(PassKind::now);
    QTRY_COMPARE(engine_->count(Kind::run), 1);
    QTRY_VERIFY(!model.busy());

    services_->conditions->set(false, false);
    QCOMPARE(model.statusMessage(), QString("NAS connected"));
    model.tick();
    QTRY_COMPARE(engine_->count(Kind::run), 2);
    QCOMPARE(engine_->calls().back().pass, PassKind::automatic);
    QTRY_VERIFY(!model.busy());
  }

  // Battery power holds automatic passes only when the user chose it.
  void batteryHoldsAutomaticPassesOnlyWhenChosen() {
    for (const bool chosen : {false, true}) {
      if (chosen) {  // a fresh model for the second
        cleanup();
        init();
      }
      TransferModel& model = makeModel(chosen ? QStringList{"WaitOnBattery=true"} : QStringList{});
      services_->conditions->onBatteryNow = true;
      startAndSettle(model);
      QTRY_VERIFY(!model.busy());
      QCOMPARE(engine_->count(Kind::run), chosen ? 0 : 1);
      QCOMPARE(model.statusMessage(),
               chosen ? QString("Waiting: the computer is on battery") : QString("NAS connected"));
    }
  }

  void automaticOffTicksOnlyRefresh() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    QTest::qWait(50);
    QCOMPARE(engine_->count(Kind::run), 0);
    const int reads = engine_->count(Kind::status);
    // Each read finds one more local item, so its end on the main thread shows.
    for (int i = 1; i <= 2; ++i) {
      engine_->setStatus(larkferry::test::connectedStatus(kMountPoint, i));
      model.tick();
      // Waiting for the model's own status, not for the engine's call count, makes sure the read
      // is finished on the main thread. A tick sent earlier could be absorbed by the refresh still
      // under way.
      QTRY_COMPARE(model.status()->localItems, i);
    }
    QCOMPARE(engine_->count(Kind::status), reads + 2);
    QCOMPARE(engine_->count(Kind::run), 0);
  }

  // No event loop runs between the two calls, so the first read cannot have been delivered when
  // the second is asked for, and the second adds nothing.
  void twoRefreshesSubmitOneStatusRead() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    const int reads = engine_->count(Kind::status);
    model.refresh();
    model.refresh();
    QTest::qWait(100);
    QCOMPARE(engine_->count(Kind::status), reads + 1);
  }

  void theFiveHundredFirstLineDropsTheFirst() {
    TransferModel& model = makeModel();
    for (int i = 1; i <= 501; ++i)
      model.append(QString("line %1").arg(i));
    QCOMPARE(model.activity().size(), 500);
    QCOMPARE(message(model.activity().first()), QString("line 2"));
    QCOMPARE(message(model.activity().last()), QString("line 501"));
  }

  void pauseAndResume() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    // Resuming without a pause must not start the timer, which otherwise would run before start()
    // has opened the engine.
    model.resumeAfterUpdate();  // without a pause: nothing
    QVERIFY(!checkTimer()->isActive());
    startAndSettle(model);
    QVERIFY(checkTimer()->isActive());
    model.pauseForUpdate();
    QVERIFY(model.pausedForUpdate());
    QVERIFY(!checkTimer()->isActive());
    QCOMPARE(messages().last(),
             QString("Preparing the app update. Waiting for any current transfer to finish."));
    // Counts engine calls of every kind, so neither the manual pass nor the refresh below can slip
    // through during the pause.
    const int calls = engine_->calls().size();
    model.run(PassKind::now);
    model.refresh();
    QTest::qWait(100);
    QCOMPARE(static_cast<int>(engine_->calls().size()), calls);
    QVERIFY(!model.busy());
    model.resumeAfterUpdate();
    QVERIFY(!model.pausedForUpdate());
    QVERIFY(checkTimer()->isActive());
    model.refresh();
    QTRY_VERIFY(static_cast<int>(engine_->calls().size()) > calls);
  }

  void unmountOfTheDestinationRefreshesAndOthersAreIgnored() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    const std::string mountPoint = model.status()->destination->mountPoint;
    const int reads = engine_->count(Kind::status);
    emit services_->events->unmounted("/media/usb-stick");
    // A sibling path that merely begins with the mount point must not match, so the whole path has
    // to be compared and not a prefix.
    emit services_->events->unmounted(QString::fromStdString(mountPoint) + "-1");
    QTest::qWait(100);
    QCOMPARE(engine_->count(Kind::status), reads);
    // Each read finds one more local item, so its end on the main thread shows.
    engine_->setStatus(larkferry::test::connectedStatus(mountPoint, 1));
    emit services_->events->unmounted(QString::fromStdString(mountPoint));
    QTRY_COMPARE(model.status()->localItems, 1);
    QCOMPARE(engine_->count(Kind::status), reads + 1);
    QCOMPARE(engine_->count(Kind::items), reads + 1);  // items come with each read
    engine_->setStatus(larkferry::test::connectedStatus(mountPoint, 2));
    // Waking carries no path, so it leads to a refresh without any comparison with the
    // destination.
    emit services_->events->woke();
    QTRY_COMPARE(model.status()->localItems, 2);
    QCOMPARE(engine_->count(Kind::status), reads + 2);
  }

  void anUnmountWithoutAStatusIsIgnored() {
    // Set before the start so that the first read fails and the model is left with no status,
    // hence no destination to compare an unmounted path with.
    engine_->setStatusError("The NAS folder cannot be read.");
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    model.start();
    QTRY_VERIFY(!model.busy());
    QVERIFY(!model.status());
    // The start failed: nothing is watched, and a stray event changes nothing.
    QCOMPARE(services_->events->watches, 0);
    const int reads = engine_->count(Kind::status);
    emit services_->events->unmounted("/run/user/0/gvfs/smb-share:server=nas,share=share");
    QTest::qWait(100);
    QCOMPARE(engine_->count(Kind::status), reads);
  }

  // A failed opening shows its own sentence in the status error, the last result, the status
  // message and the log. Automatic transfers are on by default here, and still neither the timer
  // nor a first pass starts.
  void engineConstructionFailing() {
    const std::string sentence = "The journal downloads-transfers.json cannot be read.";
    engine_->setOpenError(sentence);
    TransferModel& model = makeModel();
    model.start();
    QTRY_VERIFY(!model.busy());
    QCOMPARE(model.statusError(), std::optional<QString>(QString::fromStdString(sentence)));
    QCOMPARE(model.lastResult(), QString::fromStdString(sentence));
    QCOMPARE(model.statusMessage(), QString::fromStdString(sentence));
    QCOMPARE(model.indicator(), larkferry::TransferIndicator::attention);
    QCOMPARE(messages(), QStringList{QString::fromStdString(sentence)});
    QVERIFY(!checkTimer()->isActive());
    QCOMPARE(engine_->count(Kind::run), 0);  // no first pass

    // A manual request replaces the opening error with the general sentence, and it must end idle
    // with the inhibitor released.
    model.run(PassKind::now);  // "Move Downloads Now"
    QTRY_VERIFY(!model.busy());
    QCOMPARE(messages().last(), kUnavailable);
    QCOMPARE(model.lastResult(), kUnavailable);
    QCOMPARE(model.statusError(), std::optional<QString>(kUnavailable));
    QVERIFY(!services_->inhibitor->held());
  }

  void passResultsAndTheActivityWindow() {
    int shown = 0;
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    model.desktop().showActivity = [&shown] { ++shown; };
    startAndSettle(model);
    // A manual pass that found nothing still logs and shows the window.
    model.run(PassKind::now);
    QTRY_VERIFY(!model.busy());
    QTRY_COMPARE(shown, 1);
    QCOMPARE(messages().last(), QString::fromStdString(TransferSummary{}.description()));
    // The refresh after a pass reads the items last, so the final engine call shows that it took
    // place.
    QCOMPARE(engine_->calls().back().kind, Kind::items);
    // A failing pass logs its sentence and still reads the status.
    engine_->setRunError("Another folder operation is running. Downloads will be retried later.");
    const int reads = engine_->count(Kind::status);
    // Switching automatic on starts nothing by itself, so the tick is what brings about the
    // automatic pass.
    model.setAutomatic(true);
    model.tick();
    // The status is read after the failed pass, so a higher count shows that the pass is over
    // before busy and the log are checked.
    QTRY_VERIFY(engine_->count(Kind::status) > reads);
    QTRY_VERIFY(!model.busy());
    QCOMPARE(messages().last(),
             QString("Another folder operation is running. Downloads will be retried later."));
    QCOMPARE(model.lastResult(), messages().last());
    QCOMPARE(shown, 1);  // automatic passes never bring the window up
  }

  // A download named to look like a second log line: the log shows the
  // name on its one line, the break made visible.
  void aNameCannotForgeALogLine() {
    const std::string forged = "a.txt\n12:00:00  Moved everything.";
    engine_->setPassItems({{forged, 1, {"Moved " + forged + " → /nas."}}});
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    model.run(PassKind::now);
    QTRY_VERIFY(!model.busy());
    QVERIFY2(
        messages().contains(QStringLiteral("Moved a.txt\\n12:00:00  Moved everything. → /nas.")),
        qPrintable(model_->activity().join(QLatin1Char('|'))));
    for (const QString& line : model_->activity())
      QVERIFY2(!line.contains(QLatin1Char('\n')), qPrintable(line));
  }

  // A failed read sets the error beside the old status instead of clearing it. The indicator
  // follows the error while there is one and returns to connected after the next good read.
  void aFailedStatusReadKeepsTheLastStatus() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    engine_->setStatusError("Reading the NAS folder failed.");
    model.refresh();
    QTRY_VERIFY(model.statusError().has_value());
    QVERIFY(model.status().has_value());
    QCOMPARE(model.lastResult(), QString("Reading the NAS folder failed."));
    QCOMPARE(model.indicator(), larkferry::TransferIndicator::attention);
    engine_->setStatusError(std::nullopt);
    model.refresh();
    QTRY_VERIFY(!model.statusError().has_value());
    QCOMPARE(model.indicator(), larkferry::TransferIndicator::connected);
  }

  // Without windows (larkferry --headless) the texts send the user to
  // larkferryctl: the engine's hint for choosing the NAS folder, and where a
  // notification says to read why items stayed.
  void headlessTextsNameTheCommandLine_data() {
    QTest::addColumn<bool>("headless");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("why");
    QTest::newRow("the application") << false << "in Settings"
                                     << "The activity window says why.";
    QTest::newRow("headless") << true << "with larkferryctl set-destination PATH"
                              << "larkferryctl status --items says why.";
  }
  void headlessTextsNameTheCommandLine() {
    QFETCH(bool, headless);
    QFETCH(QString, hint);
    QFETCH(QString, why);
    TransferSummary summary;
    summary.failed = 1;
    engine_->setSummary(summary);
    services_ = std::make_unique<FakeServices>(engine_, home_->path());
    larkferry::test::FakeNotifier* notifier = services_->notifier;
    larkferry::ModelServices services = services_->take();
    services.headless = headless;
    model_ = std::make_unique<TransferModel>(std::move(services));
    startAndSettle(*model_);
    QCOMPARE(QString::fromStdString(engine_->options()->chooseFolderHint), hint);
    model_->run(PassKind::now);
    QTRY_VERIFY(!notifier->sent.empty());
    QVERIFY2(notifier->sent.back().body.endsWith(why), qPrintable(notifier->sent.back().body));
  }

  void copyingAndProgressFollowTheEngine() {
    engine_->setPassItems({{"report.pdf", 1000, {"Moved report.pdf → /nas/report.pdf."}}});
    TransferSummary summary;
    summary.moved = 1;
    summary.freedBytes = 1000;
    engine_->setSummary(summary);
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    bool sawCopying = false;
    bool sawProgress = false;
    connect(&model, &TransferModel::viewChanged, this,
            [&] { sawCopying = sawCopying || model.copying(); });
    connect(&model, &TransferModel::viewChanged, this, [&] {
      if (model.progress()) {
        sawProgress = true;
        QCOMPARE(model.progress()->item, std::string("report.pdf"));
        QCOMPARE(model.progress()->total, 1000);
      }
    });
    model.run(PassKind::now);
    QTRY_VERIFY(!model.busy());
    QVERIFY(sawCopying);
    QVERIFY(sawProgress);
    QVERIFY(!model.copying());
    QVERIFY(!model.progress());
    QVERIFY(messages().contains("Moved report.pdf → /nas/report.pdf."));
    QCOMPARE(messages().last(), QString::fromStdString(summary.description()));
  }

  void aStopRequestLeavesTheRemainingItems() {
    engine_->setPassItems({{"a", 1, {"Moved a."}}, {"b", 1, {"Moved b."}}});
    engine_->holdPasses();
    TransferModel& model = makeModel();
    model.start();
    QTRY_VERIFY(engine_->passWaiting());
    model.beginQuit(larkferry::StopPoint::itemInHand);
    engine_->release();
    QTRY_VERIFY(!model.busy());
    QCOMPARE(engine_->stopsSeen(), 1);
    QVERIFY(!messages().contains("Moved a."));
  }

  // "Stop This Transfer": the item in hand stops (the engine rolls it back and
  // says so), the rest of the pass waits, and the next pass runs as before.
  // While it copies, the rate and the time left are measured.
  void stopTransferStopsTheItemInHand() {
    engine_->setPassItems({{"big.iso", 1'000'000'000, {}, true}, {"b", 1, {"Moved b."}}});
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    model.stopTransfer();  // nothing in hand: nothing happens
    QVERIFY(!model.view().stopping);
    model.run(PassKind::now);
    QTRY_VERIFY(engine_->copyingUntilStopped());
    QTRY_VERIFY(model.copying());
    QCOMPARE(model.statusMessage(), QString("Transferring Downloads…"));
    QTRY_VERIFY(model.view().bytesPerSecond.has_value());
    QVERIFY(*model.view().bytesPerSecond > 0);
    QVERIFY(model.view().secondsLeft.has_value());
    model.stopTransfer();
    QVERIFY(model.view().stopping);
    QTRY_VERIFY(!model.busy());
    QCOMPARE(engine_->stopsSeen(), 1);
    QVERIFY(messages().contains("Stopped moving big.iso. It stays in Downloads."));
    QVERIFY(!messages().contains("Moved b."));
    QVERIFY(!model.view().stopping);
    QVERIFY(!model.view().bytesPerSecond);
    QVERIFY(!services_->inhibitor->held());

    engine_->setPassItems({{"b", 1, {"Moved b."}}});
    model.run(PassKind::now);
    QTRY_VERIFY(!model.busy());
    QVERIFY(messages().contains("Moved b."));
    QCOMPARE(engine_->stopsSeen(), 1);
  }

  // "Pause Transfers": the item in hand stops, the status line says until
  // when, automatic passes only read the status, a pass asked for still runs,
  // and the pause ends at its time or when resumed.
  void pauseHoldsAutomaticPasses() {
    engine_->setPassItems({{"big.iso", 1'000'000'000, {}, true}});
    TransferModel& model = makeModel();
    engine_->holdPasses();
    model.start();
    QTRY_VERIFY(engine_->passWaiting());  // the first automatic pass
    engine_->holdPasses(false);
    engine_->release();
    QTRY_VERIFY(engine_->copyingUntilStopped());
    const QDateTime until = QDateTime::currentDateTime().addSecs(3600);
    model.pauseTransfers(until);
    QTRY_VERIFY(!model.busy());
    QVERIFY(messages().contains("Stopped moving big.iso. It stays in Downloads."));
    const QString line = larkferry::pausedLine(until, QDateTime::currentDateTime());
    QVERIFY(line.startsWith("Paused until "));
    if (until.date() == QDate::currentDate()) {
      QCOMPARE(model.statusMessage(), line);
      QVERIFY(messages().contains(line + "."));
    }
    const int runs = engine_->count(Kind::run);
    const int reads = engine_->count(Kind::status);
    model.tick();
    QTRY_COMPARE(engine_->count(Kind::status), reads + 1);
    QCOMPARE(engine_->count(Kind::run), runs);

    engine_->setPassItems({});
    model.run(PassKind::now);
    QTRY_COMPARE(engine_->count(Kind::run), runs + 1);
    QTRY_VERIFY(!model.busy());
    QVERIFY(model.view().transfersPaused);

    model.resumeTransfers();
    QVERIFY(!model.view().transfersPaused);
    QCOMPARE(messages().last(), QString("Transfers resumed."));
    QCOMPARE(model.statusMessage(), QString("NAS connected"));
    model.tick();
    QTRY_COMPARE(engine_->count(Kind::run), runs + 2);
    QTRY_VERIFY(!model.busy());

    // A pause that ends by itself; one until resumed says so.
    model.pauseTransfers(QDateTime::currentDateTime().addMSecs(300));
    QVERIFY(model.view().transfersPaused);
    QTRY_VERIFY(!model.view().transfersPaused);
    model.pauseTransfers(std::nullopt);
    QCOMPARE(model.statusMessage(), QString("Transfers paused"));
    QTest::qWait(400);
    QVERIFY(model.view().transfersPaused);
  }

  void pauseEndsAndLines() {
    const QDateTime now(QDate(2027, 1, 2), QTime(13, 30));
    QCOMPARE(larkferry::pauseEnd(larkferry::PauseLength::hour, now),
             std::optional<QDateTime>(QDateTime(QDate(2027, 1, 2), QTime(14, 30))));
    QCOMPARE(larkferry::pauseEnd(larkferry::PauseLength::untilTomorrow, now),
             std::optional<QDateTime>(QDateTime(QDate(2027, 1, 3), QTime(0, 0))));
    QCOMPARE(larkferry::pauseEnd(larkferry::PauseLength::untilResumed, now),
             std::optional<QDateTime>());
    // Late in the evening, an hour on is tomorrow.
    const QDateTime late(QDate(2027, 1, 2), QTime(23, 45));
    QCOMPARE(larkferry::pauseEnd(larkferry::PauseLength::hour, late)->date(), QDate(2027, 1, 3));

    const QLocale locale;
    // The time without seconds, in the locale's form ("14:30", "2:30 PM").
    QString time = locale.toString(QTime(14, 30), QLocale::ShortFormat);
    time.remove(":00");
    if (locale.timeFormat(QLocale::ShortFormat).contains(":ss"))
      QCOMPARE(time, QString("14:30"));
    QCOMPARE(larkferry::pausedLine(QDateTime(QDate(2027, 1, 2), QTime(14, 30)), now),
             "Paused until " + time);
    QCOMPARE(larkferry::pausedLine(QDateTime(QDate(2027, 1, 3), QTime(0, 0)), now),
             QString("Paused until tomorrow"));
    // An hour from 23:45 is within the day: the time alone.
    QString quarterToOne = locale.toString(QTime(0, 45), QLocale::ShortFormat);
    quarterToOne.remove(":00");
    QCOMPARE(larkferry::pausedLine(late.addSecs(3600), late), "Paused until " + quarterToOne);
    const QDateTime later(QDate(2027, 1, 3), QTime(14, 30));
    QVERIFY(larkferry::pausedLine(later, now)
                .startsWith("Paused until " + locale.toString(later.date(), QLocale::ShortFormat)));
    QCOMPARE(larkferry::pausedLine(std::nullopt, now), QString("Transfers paused"));
  }

  // The machine going to sleep or shutting down: the item in hand stops, the
  // inhibitor goes as soon as it has, and no pass starts until it is back.
  void goingDownStopsTheItemAndReleases() {
    engine_->setPassItems({{"big.iso", 1'000'000'000, {}, true}});
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    model.run(PassKind::now);
    QTRY_VERIFY(engine_->copyingUntilStopped());
    QVERIFY(services_->inhibitor->held());
    emit services_->events->goingDown();
    QTRY_VERIFY(!services_->inhibitor->held());
    QTRY_VERIFY(!model.busy());
    QCOMPARE(engine_->stopsSeen(), 1);
    const int runs = engine_->count(Kind::run);
    model.run(PassKind::now);
    QTest::qWait(100);
    QCOMPARE(engine_->count(Kind::run), runs);
    emit services_->events->woke();
    engine_->setPassItems({});
    model.run(PassKind::now);
    QTRY_COMPARE(engine_->count(Kind::run), runs + 1);
    QTRY_VERIFY(!model.busy());
  }

  // The item list follows each item's end during a pass, not only its end.
  void theItemsAreReadAsEachItemEnds() {
    const auto item = [](std::string name, larkferry::ItemState::Kind kind) {
      larkferry::ItemState state;
      state.name = std::move(name);
      state.kind = kind;
      return state;
    };
    using ItemKind = larkferry::ItemState::Kind;
    engine_->setItems({item("a", ItemKind::waiting), item("big.iso", ItemKind::waiting)});
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    QCOMPARE(model.items().size(), size_t(2));
    engine_->setPassItems({{"a", 1, {"Moved a."}}, {"big.iso", 1'000'000'000, {}, true}});
    engine_->setItems({item("big.iso", ItemKind::inTransfer)});
    model.run(PassKind::now);
    QTRY_VERIFY(engine_->copyingUntilStopped());
    // "a" has ended: the list no longer shows it, while the pass goes on.
    QTRY_COMPARE(model.items().size(), size_t(1));
    QVERIFY(model.busy());
    QCOMPARE(model.items()[0].name, std::string("big.iso"));
    model.stopTransfer();
    QTRY_VERIFY(!model.busy());
  }

  void notificationsOncePerCondition() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    auto& sent = services_->notifier->sent;
    QCOMPARE(sent.size(), size_t(0));

    TransferSummary failed;
    failed.failed = 1;
    engine_->setSummary(failed);
    model.run(PassKind::now);
    QTRY_VERIFY(!model.busy());
    model.run(PassKind::now);
    QTRY_VERIFY(!model.busy());
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0].summary, QString("Downloads need attention"));
    engine_->setSummary({});
    model.run(PassKind::now);  // cleared
    QTRY_VERIFY(!model.busy());
    engine_->setSummary(failed);
    model.run(PassKind::now);
    QTRY_VERIFY(!model.busy());
    QCOMPARE(sent.size(), size_t(2));

    engine_->setStatus(larkferry::test::disconnectedStatus());
    for (int i = 0; i < 3; ++i) {
      model.refresh();
      QTRY_VERIFY(!model.status()->connected);
      QTest::qWait(20);
    }
    QCOMPARE(sent.size(), size_t(3));
    QCOMPARE(sent[2].summary, QString("NAS unavailable"));

    ItemState held;
    held.name = "movie.mkv";
    held.kind = ItemState::Kind::inTransfer;
    held.phase = larkferry::Phase::holding;
    engine_->setItems({held});
    engine_->setStatus(larkferry::test::connectedStatus());
    for (int i = 0; i < 3; ++i) {
      model.refresh();
      QTRY_COMPARE(model.items().size(), size_t(1));
      QTest::qWait(20);
    }
    QCOMPARE(sent.size(), size_t(4));
    QVERIFY(sent[3].body.contains("movie.mkv"));

    model.setNotifies(false);
    engine_->setStatus(larkferry::test::disconnectedStatus());
    model.refresh();
    QTRY_VERIFY(!model.status()->connected);
    QCOMPARE(sent.size(), size_t(4));
  }

  void aSuccessfulRemountIsLogged() {
    // The reconnection mounts by "connecting" the fake engine's share.
    const std::string shareFolder = "/run/user/0/gvfs";
    // A local copy of the pointer, because a lambda cannot capture a member by itself; the
    // callback then keeps the engine alive.
    auto engine = engine_;
    auto reconnect =
        std::make_unique<NASReconnect>([](const std::string&) { return true; },
                                       [engine](const std::string& url, const std::string&) {
                                         engine->setStatus(larkferry::test::connectedStatus());
                                         // Reports success for exactly this address, so the log
                                         // line below also proves that the model passed on the
                                         // share's own URL.
                                         return url == "smb://nas/share";
                                       },
                                       shareFolder);
    engine_->setStatus(larkferry::test::disconnectedStatus());
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"}, std::move(reconnect));
    startAndSettle(model);
    QVERIFY(model.status()->connected);
    QVERIFY(messages().contains("Reconnected to the NAS."));
    // One read finds the share disconnected and triggers the mount; the second, after it, finds it
    // connected.
    QCOMPARE(engine_->count(Kind::status), 2);
  }

  void applyTimingStoresOrRefuses() {
    QStringList alerts;
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    model.desktop().alert = [&alerts](const QString& title, const QString& text) {
      alerts << title + "|" + text;
    };
    startAndSettle(model);
    QSignalSpy applied(&model, &TransferModel::timingApplied);
    // Each call breaks one rule while the other value is valid: a wait below 0, an interval just
    // under 5, and a wait that is not a number. Each raises its own alert and changes nothing.
    model.applyTiming(-1, 10);
    model.applyTiming(30, 4.99);
    model.applyTiming(NAN, 10);
    QCOMPARE(alerts.size(), 3);
    QVERIFY(alerts[0].startsWith("Check these times|The wait can be 0 to 10,080 minutes."));
    QCOMPARE(model.waitMinutes(), 60.0);
    QCOMPARE(applied.size(), 0);
    // The upper limit itself is accepted: 3600 seconds becomes a timer interval of 3,600,000
    // milliseconds.
    model.applyTiming(0.25, 3600);
    QCOMPARE(applied.size(), 1);
    QCOMPARE(model.waitMinutes(), 0.25);
    QCOMPARE(checkTimer()->interval(), 3600000);
    QCOMPARE(messages().last(), QString("Automatic wait: 0.25 minutes. Check every 3600 seconds."));
    QSettings stored(larkferry::test::settingsFile(home_->path()), QSettings::IniFormat);
    QCOMPARE(stored.value("DownloadsWaitMinutes").toDouble(), 0.25);
  }

  // The stored rate limit reaches the engine at its opening; a new one from
  // the timing window reaches it for the passes to come, stored; one out of
  // range is refused with the timing, and none (0) lifts the limit.
  void theRateLimitReachesTheEngine() {
    QStringList alerts;
    TransferModel& model =
        makeModel({"AutomaticDownloadsTransfer=false", "RateLimitMegabytesPerSecond=20"});
    model.desktop().alert = [&alerts](const QString& title, const QString& text) {
      alerts << title + "|" + text;
    };
    startAndSettle(model);
    QCOMPARE(model.rateLimit(), 20.0);
    QCOMPARE(engine_->options()->rateLimit, std::optional<double>(20e6));

    const auto lastLimit = [this]() -> std::optional<std::optional<double>> {
      for (const auto& made : engine_->calls() | std::views::reverse) {
        if (made.kind == Kind::setRateLimit)
          return made.rate;
      }
      return std::nullopt;
    };
    model.applyTiming(60, 15, -1);
    model.applyTiming(60, 15, 100'001);
    QCOMPARE(alerts.size(), 2);
    QCOMPARE(alerts[0], QString("Check the rate limit|The rate limit can be 0 (none) to 100,000 "
                                "MB/s."));
    QCOMPARE(model.rateLimit(), 20.0);

    model.applyTiming(60, 15, 2.5);
    QTRY_VERIFY(lastLimit().has_value());
    QCOMPARE(*lastLimit(), std::optional<double>(2.5e6));
    QCOMPARE(model.rateLimit(), 2.5);
    QCOMPARE(messages().last(), QString("Transfers limited to 2.5 MB/s."));
    QSettings stored(larkferry::test::settingsFile(home_->path()), QSettings::IniFormat);
    QCOMPARE(stored.value("RateLimitMegabytesPerSecond").toDouble(), 2.5);

    model.applyTiming(60, 15, 0);
    QTRY_COMPARE(*lastLimit(), std::optional<double>());
    QCOMPARE(messages().last(), QString("Transfers are not limited."));
  }

  void chooseDestination() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    std::optional<std::optional<QString>> outcome;
    engine_->setDestinationError("Choose a folder on a network share.");
    model.chooseDestination("/home/user/local",
                            [&](std::optional<QString> error) { outcome = error; });
    QVERIFY(model.busy());
    QTRY_VERIFY(outcome.has_value());
    QCOMPARE(*outcome, std::optional<QString>("Choose a folder on a network share."));
    QVERIFY(!model.busy());

    engine_->setDestinationError(std::nullopt);
    outcome.reset();
    const QString folder = "/run/user/0/gvfs/smb-share:server=nas,share=share/In";
    model.chooseDestination(folder, [&](std::optional<QString> error) { outcome = error; });
    QTRY_VERIFY(outcome.has_value());
    QVERIFY(!outcome->has_value());
    QVERIFY(!model.busy());
    QCOMPARE(QString::fromStdString(model.status()->destination->path), folder);
    // The log names the folder where people know it.
    QCOMPARE(messages().last(), QStringLiteral("NAS destination: smb://nas/share/In"));
  }

  // The view changes once per change: one signal for a setting, one for each
  // log line, one for a status read however many fields it changed.
  void oneViewChangePerChange() {
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    QSignalSpy changes(&model, &TransferModel::viewChanged);
    model.setAutomatic(true);
    QCOMPARE(changes.size(), 1);
    for (int i = 0; i < 10; ++i)
      model.append(QStringLiteral("line"));
    QCOMPARE(changes.size(), 11);
    engine_->setStatus(larkferry::test::disconnectedStatus());
    changes.clear();
    model.refresh();
    QTRY_COMPARE(changes.size(), 1);
    QTest::qWait(50);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(model.view().indicator, larkferry::TransferIndicator::disconnected);
  }

  // A change of NAS folder asked during a pass: busy holds until both ended,
  // whichever ends first.
  void busyHoldsUntilEveryJobEnds() {
    engine_->holdPasses();
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    startAndSettle(model);
    model.run(PassKind::now);
    QTRY_VERIFY(engine_->passWaiting());
    const QString folder = "/run/user/0/gvfs/smb-share:server=nas,share=share/In";
    model.chooseDestination(folder, {});
    QStringList destinationWhenIdle;
    connect(&model, &TransferModel::busyChanged, this, [&](bool busy) {
      if (!busy && model.status() && model.status()->destination)
        destinationWhenIdle << QString::fromStdString(model.status()->destination->path);
      else if (!busy)
        destinationWhenIdle << QString();
    });
    engine_->release();
    QTRY_VERIFY(!model.busy());
    QTest::qWait(50);
    QCOMPARE(destinationWhenIdle, QStringList{folder});
  }

  // A quit decided while the engine opens: no first pass, no timer, no watch
  // of the system's events, and nothing later starts either.
  void aQuitDuringTheStartStartsNothing() {
    TransferModel& model = makeModel();  // automatic transfers on
    model.start();
    model.beginQuit(larkferry::StopPoint::itemInHand);
    QVERIFY(model.quitting());
    QTRY_VERIFY(!model.working());
    QTest::qWait(50);
    QCOMPARE(engine_->count(Kind::run), 0);
    QVERIFY(!checkTimer()->isActive());
    QCOMPARE(services_->events->watches, 0);
    const int reads = engine_->count(Kind::status);
    model.tick();
    model.refresh();
    model.run(PassKind::now);
    model.chooseDestination("/run/user/0/gvfs/smb-share:server=nas,share=share/In", {});
    QTest::qWait(50);
    QCOMPARE(engine_->count(Kind::run), 0);
    QCOMPARE(engine_->count(Kind::status), reads);
    QCOMPARE(engine_->count(Kind::setDestination), 0);
  }

  void startAtLogin() {
    QStringList alerts;
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    model.desktop().alert = [&alerts](const QString& title, const QString&) { alerts << title; };
    // Set before the start, since the model takes the login item's state when the start succeeds.
    services_->loginItem->on = true;
    startAndSettle(model);
    QVERIFY(model.startsAtLogin());  // read once the start succeeded
    model.setStartsAtLogin(false);
    QVERIFY(!model.startsAtLogin());
    // The change now fails, so the model must keep showing off and raise an alert. The list ends
    // with one title because switching off before had raised none.
    services_->loginItem->failure = "Could not write the autostart entry.";
    model.setStartsAtLogin(true);
    QVERIFY(!model.startsAtLogin());
    QCOMPARE(alerts, QStringList{"Could not change Start at Login"});
  }

  void reconnectOpensTheShareOnlyForSmb() {
    QList<QUrl> opened;
    engine_->setStatus(larkferry::test::disconnectedStatus());
    TransferModel& model = makeModel({"AutomaticDownloadsTransfer=false"});
    model.desktop().openUrl = [&opened](const QUrl& url) { opened << url; };
    // Before the start there is no status and so no share to open; the call must do nothing.
    model.reconnect();  // no status yet
    QVERIFY(opened.isEmpty());
    startAndSettle(model);
    model.reconnect();
    QCOMPARE(opened, QList<QUrl>{QUrl("smb://nas/share")});
    auto sshfs = larkferry::test::disconnectedStatus("/home/u/mnt");
    sshfs.destination->fileSystem = "sshfs";
    sshfs.destination->mountSource = "u@host:/srv";
    engine_->setStatus(sshfs);
    model.refresh();
    QTRY_COMPARE(model.status()->destination->fileSystem, std::string("sshfs"));
    model.reconnect();
    // Still the one URL from before: a destination mounted through sshfs gives no share address to
    // open.
    QCOMPARE(opened.size(), 1);
  }

  void destroyingTheModelWaitsForThePassInHand() {
    engine_->holdPasses();
    TransferModel& model = makeModel();
    model.start();
    QTRY_VERIFY(engine_->passWaiting());
    // The release has to come from another thread, because the main thread is blocked in the
    // model's destructor by then. The lambda holds its own pointer to the engine.
    std::thread releaser([engine = engine_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      engine->release();
    });
    model_.reset();
    // Joined before the thread object goes out of scope, as destroying a joinable std::thread ends
    // the program.
    releaser.join();
    QCOMPARE(engine_->count(Kind::run), 1);
  }
};

// Runs the tests under a QCoreApplication, which gives the event loop the waits need without a
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TransferModelTest)
#include "transfer_model_test.moc"
