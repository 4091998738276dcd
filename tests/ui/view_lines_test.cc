// SPDX-License-Identifier: GPL-3.0-or-later
// The lines the activity window and the menu build from the model's values.

#include <QLocale>
#include <QTest>

#include "ui/ui_test_support.h"
#include "ui/view_state.h"

using namespace larkferry;
using namespace larkferry::ui;
using larkferry::test::smbDestination;
using larkferry::test::status;

// The test tables carry these types as columns, and QtTest stores column values through QMetaType.
// The macro has to stand outside any namespace and before the first addColumn or QFETCH that uses
// the type.
Q_DECLARE_METATYPE(larkferry::ui::ViewState)
Q_DECLARE_METATYPE(larkferry::ItemState)

class ViewLinesTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest runs a slot ending in `_data` before the slot it is named after, then runs that slot
  // once per row. Names and types in addColumn must match the QFETCH calls, or the fetch fails at
  // run time.
  void localItems_data() {
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("line");
    QTest::newRow("0") << qint64(0) << "0 local items";
    QTest::newRow("1") << qint64(1) << "1 local item";
    QTest::newRow("2") << qint64(2) << "2 local items";
    // Four digits show that no grouping mark is put in: 1000, not 1,000.
    QTest::newRow("1000") << qint64(1000) << "1000 local items";
  }
  void localItems() {
    QFETCH(qint64, count);
    QFETCH(QString, line);
    QCOMPARE(localItemsLine(count), line);
  }

  void countsAndFolder_data() {
    QTest::addColumn<ViewState>("state");
    QTest::addColumn<QString>("counts");
    QTest::addColumn<QString>("folder");
    ViewState none;
    QTest::newRow("no status yet") << none << "Downloads: 0 local items · 0 pending transfers"
                                   << "Choose your NAS folder in Settings.";
    ViewState noFolder;
    noFolder.status = status(false, std::nullopt, 1, 0);
    QTest::newRow("no folder chosen")
        << noFolder << "Downloads: 1 local items · 0 pending transfers"
        << "Choose your NAS folder in Settings.";
    ViewState disconnected;
    disconnected.status = status(false, smbDestination(), 3, 1);
    QTest::newRow("disconnected keeps the place")
        << disconnected << "Downloads: 3 local items · 1 pending transfers"
        << "smb://nas/media/Downloads";
    ViewState connected;
    connected.status = status(true, smbDestination(), 12, 2);
    QTest::newRow("connected, a GVFS share: its URL")
        << connected << "Downloads: 12 local items · 2 pending transfers"
        << "smb://nas/media/Downloads";
    ViewState kernel;
    kernel.status = status(true, larkferry::test::sshDestination(), 1, 0);
    QTest::newRow("a share the system mounted: the path")
        << kernel << "Downloads: 1 local items · 0 pending transfers"
        << "/mnt/nas/Downloads";
  }
  void countsAndFolder() {
    QFETCH(ViewState, state);
    QFETCH(QString, counts);
    QFETCH(QString, folder);
    QCOMPARE(countsLine(state), counts);
    QCOMPARE(folderLine(state), folder);
  }

  // Whole numbers lose their decimals (60.0 reads "60") and fractions keep just the digits they
  // need (0.25). The unit stays plural even for half a minute.
  void timing_data() {
    QTest::addColumn<double>("wait");
    QTest::addColumn<double>("check");
    QTest::addColumn<QString>("line");
    QTest::newRow("defaults") << 60.0 << 15.0
                              << "Wait 60 minutes · Check every 15 seconds · Open items stay local";
    QTest::newRow("half a minute") << 0.5 << 5.0
                                   << "Wait 0.5 minutes · Check every 5 seconds · Open items stay "
                                      "local";
    // The largest wait, 7 * 24 * 60 = 10080 minutes, has five digits. That is within the six
    // significant digits "%g" prints, so it does not turn into exponent form.
    QTest::newRow("a week, no grouping")
        << 10080.0 << 3600.0
        << "Wait 10080 minutes · Check every 3600 seconds · Open items stay local";
    QTest::newRow("quarter") << 0.25 << 15.0
                             << "Wait 0.25 minutes · Check every 15 seconds · Open items stay "
                                "local";
  }
  void timing() {
    QFETCH(double, wait);
    QFETCH(double, check);
    QFETCH(QString, line);
    ViewState state;
    state.waitMinutes = wait;
    state.checkSeconds = check;
    QCOMPARE(timingLine(state), line);
  }

  // "%g" whatever the locale the application runs in.
  void formatIgnoresTheLocale() {
    // Qt and the C library keep separate number locales, so both are switched. German writes a
    // decimal comma and groups with dots, so a conversion that followed either locale could give
    // "0,5" or "10.080".
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    QCOMPARE(formatG(0.5), QStringLiteral("0.5"));
    QCOMPARE(formatG(10080), QStringLiteral("10080"));
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(saved);
  }

  // `busy` alone reads as checking; with `copying` set as well, the copying line takes its place.
  void progressRow_data() {
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("copying");
    QTest::addColumn<QString>("line");
    QTest::newRow("idle") << false << false << "";
    QTest::newRow("checking") << true << false << "Checking Downloads…";
    QTest::newRow("copying") << true << true << "Copying, verifying and freeing local space…";
  }
  void progressRow() {
    QFETCH(bool, busy);
    QFETCH(bool, copying);
    QFETCH(QString, line);
    ViewState state;
    state.busy = busy;
    state.copying = copying;
    QCOMPARE(progressLine(state), line);
  }

  // The total picks the unit for both numbers, and units step by 1000. With 1,200,000,000 of
  // 4,000,000,000 bytes both are divided by 10^9, giving "1.2 of 4.0 GB". With 0 of 1000 the total
  // is already one KB, so the zero reads "0.0". Plain bytes have no decimals.
  void progressDetailShowsBytesOfTotal_data() {
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    // The stage travels as an int and is cast back in the test, so the enum needs no metatype
    // declaration.
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("line");
    QTest::newRow("gigabytes") << qint64(1'200'000'000) << qint64(4'000'000'000)
                               << int(TransferStage::copying)
                               << "Copying movie.mkv · 1.2 of 4.0 GB";
    QTest::newRow("verifying") << qint64(4'000'000'000) << qint64(4'000'000'000)
                               << int(TransferStage::verifying)
                               << "Verifying movie.mkv · 4.0 of 4.0 GB";
    QTest::newRow("bytes") << qint64(12) << qint64(900) << int(TransferStage::copying)
                           << "Copying movie.mkv · 12 of 900 bytes";
    QTest::newRow("kilobytes") << qint64(0) << qint64(1000) << int(TransferStage::copying)
                               << "Copying movie.mkv · 0.0 of 1.0 KB";
  }
  void progressDetailShowsBytesOfTotal() {
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, stage);
    QFETCH(QString, line);
    ViewState state;
    state.busy = state.copying = true;
    state.progress = TransferProgress{"movie.mkv", done, total, TransferStage(stage)};
    QCOMPARE(progressDetail(state), line);
    // Both flags are still set here, so this shows that missing progress alone empties the detail.
    state.progress.reset();
    QCOMPARE(progressDetail(state), QString());
  }

  // The rate and time left of the item in hand, once measured, in the
  // window's detail and the tooltip's line.
  void rateAndTimeLeft_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("left");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("summary");
    QTest::newRow("not yet measured") << -1.0 << -1.0 << "Copying movie.mkv · 1.2 of 4.0 GB"
                                      << "Copying movie.mkv · 30%";
    QTest::newRow("minutes") << 20'100'000.0 << 139.3
                             << "Copying movie.mkv · 1.2 of 4.0 GB · 20.1 MB/s · 3 min left"
                             << "Copying movie.mkv · 30% · 20.1 MB/s · 3 min left";
    QTest::newRow("seconds") << 20'100'000.0 << 39.2
                             << "Copying movie.mkv · 1.2 of 4.0 GB · 20.1 MB/s · 40 s left"
                             << "Copying movie.mkv · 30% · 20.1 MB/s · 40 s left";
    QTest::newRow("hours") << 250'000.0 << 11'160.0
                           << "Copying movie.mkv · 1.2 of 4.0 GB · 250 KB/s · 3 h 6 min left"
                           << "Copying movie.mkv · 30% · 250 KB/s · 3 h 6 min left";
  }
  void rateAndTimeLeft() {
    QFETCH(double, rate);
    QFETCH(double, left);
    QFETCH(QString, detail);
    QFETCH(QString, summary);
    ViewState state;
    state.busy = state.copying = true;
    state.progress =
        TransferProgress{"movie.mkv", 1'200'000'000, 4'000'000'000, TransferStage::copying};
    if (rate >= 0)
      state.bytesPerSecond = rate;
    if (left >= 0)
      state.secondsLeft = left;
    QCOMPARE(progressDetail(state), detail);
    QCOMPARE(progressSummary(state), summary);
    state.progress.reset();
    QCOMPARE(progressSummary(state), QString());
  }

  void itemList_data() {
    QTest::addColumn<ItemState>("item");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("line");
    const Instant now = Instant::fromUnixSeconds(1'700'000'000);
    const auto at = [&](double seconds) { return Instant{now.sinceReference + seconds}; };
    const auto item = [](std::string name, ItemState::Kind kind, std::optional<Instant> when,
                         std::string reason = {}) {
      ItemState s;
      s.name = std::move(name);
      s.kind = kind;
      s.at = when;
      s.reason = std::move(reason);
      return s;
    };
    using K = ItemState::Kind;
    QTest::newRow("waiting") << item("report.pdf", K::waiting, at(42 * 60)) << true
                             << "report.pdf · moves in 42 min";
    QTest::newRow("waiting, rounds up") << item("report.pdf", K::waiting, at(41 * 60 + 1)) << true
                                        << "report.pdf · moves in 42 min";
    QTest::newRow("waiting, an hour read a moment late")
        << item("a.zip", K::waiting, at(3600.0002)) << true << "a.zip · moves in 1 h";
    QTest::newRow("waiting hours")
        << item("a.zip", K::waiting, at(3 * 3600 + 5 * 60)) << true << "a.zip · moves in 3 h 5 min";
    QTest::newRow("waiting, soon")
        << item("a.zip", K::waiting, at(20)) << true << "a.zip · moves in under a minute";
    QTest::newRow("waiting, manual") << item("a.zip", K::waiting, at(600)) << false
                                     << "a.zip · ready for Move Now; waits 10 min more";
    QTest::newRow("downloading") << item("setup.part", K::unfinished, std::nullopt) << true
                                 << "setup.part · downloading";
    QTest::newRow("a companion beside it")
        << item("ubuntu.iso", K::unfinished, std::nullopt, "ubuntu.iso.aria2") << true
        << "ubuntu.iso · unfinished download (ubuntu.iso.aria2 beside it)";
    const auto ruled = [](ItemState s, std::string rule, std::string target) {
      s.rule = std::move(rule);
      s.target = std::move(target);
      return s;
    };
    QTest::newRow("kept by its rule")
        << ruled(item("ubuntu.iso", K::keptLocal, std::nullopt), "*.iso", "") << true
        << "ubuntu.iso · stays local (rule: *.iso)";
    QTest::newRow("its rule's NAS folder unavailable")
        << ruled(item("debian.iso", K::keptLocal, std::nullopt, "The NAS folder is not mounted."),
                 "*.iso", "/mnt/games")
        << true << "debian.iso · stays local: The NAS folder is not mounted. → /mnt/games";
    QTest::newRow("an unfinished entry inside it")
        << item("album", K::unfinished, std::nullopt, "album/cd2/track.flac.part") << true
        << "album · unfinished download (album/cd2/track.flac.part inside it)";
    QTest::newRow("moving") << item("movie.mkv", K::inTransfer, std::nullopt, "copying") << true
                            << "movie.mkv · moving";
    QTest::newRow("refused") << item("old.iso", K::refused, std::nullopt,
                                     "It is open in another app.")
                             << true << "old.iso · needs attention: It is open in another app.";
    QTest::newRow("ready") << item("b.txt", K::ready, std::nullopt) << true
                           << "b.txt · moves at the next check";
    QTest::newRow("ready, manual")
        << item("b.txt", K::ready, std::nullopt) << false << "b.txt · ready for Move Now";
    QTest::newRow("changing") << item("c.txt", K::changing, at(10)) << true << "c.txt · changing";
    QTest::newRow("backing off") << item("d.txt", K::backingOff, at(300)) << true
                                 << "d.txt · tries again in 5 min";
    QTest::newRow("link") << item("e", K::symbolicLink, std::nullopt) << true
                          << "e · a link, stays local";
    QTest::newRow("in use") << item("f.pdf", K::inUse, std::nullopt) << true << "f.pdf · in use";
    // A name never breaks the list's line: its breaks and controls show.
    QTest::newRow("a name with line breaks")
        << item("g.txt\nh.txt\u2028i\x1b[2J", K::ready, std::nullopt) << true
        << "g.txt\\nh.txt\\u2028i\\x1b[2J · moves at the next check";
  }
  void itemList() {
    QFETCH(ItemState, item);
    QFETCH(bool, automatic);
    QFETCH(QString, line);
    ViewState state;
    state.automatic = automatic;
    QCOMPARE(itemLine(item, state, Instant::fromUnixSeconds(1'700'000'000)), line);
  }

  // The item in hand shows its bytes in the list too.
  void itemInHandShowsItsBytes() {
    ViewState state;
    state.busy = state.copying = true;
    state.progress =
        TransferProgress{"movie.mkv", 1'200'000'000, 4'000'000'000, TransferStage::copying};
    ItemState item;
    item.name = "movie.mkv";
    item.kind = ItemState::Kind::inTransfer;
    QCOMPARE(itemLine(item, state, Instant::now()),
             QStringLiteral("movie.mkv · copying 1.2 of 4.0 GB"));
  }

  void log_data() {
    QTest::addColumn<QStringList>("activity");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("copied");
    QTest::newRow("empty") << QStringList() << "Waiting for completed downloads."
                           << "";
    QTest::newRow("one") << QStringList{"10:00:01  Started"} << "10:00:01  Started"
                         << "10:00:01  Started";
    QTest::newRow("two") << QStringList{"10:00:01  a", "10:00:02  b"}
                         << "10:00:01  a\n\n10:00:02  b"
                         << "10:00:01  a\n10:00:02  b";
  }
  void log() {
    QFETCH(QStringList, activity);
    QFETCH(QString, shown);
    QFETCH(QString, copied);
    QCOMPARE(logText(activity), shown);
    QCOMPARE(clipboardText(activity), copied);
  }

  // Qt reads a single & in menu text as the mark of a shortcut letter and draws && as one &. Each
  // one is doubled on its own, so a text that already has two comes out with four.
  void menuTextKeepsAmpersands() {
    QCOMPARE(menuText("Activity & Status…"), QStringLiteral("Activity && Status…"));
    QCOMPARE(menuText("A && B"), QStringLiteral("A &&&& B"));
  }

  // A host that draws an exported menu reads "_" as the mnemonic mark, so an
  // underscore of a path is doubled there; Qt's own menu shows it as it is.
  void menuTextKeepsUnderscoresForTheHost_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("drawn");
    QTest::addColumn<QString>("exported");
    QTest::newRow("path") << "/mnt/my_nas/a_b"
                          << "/mnt/my_nas/a_b"
                          << "/mnt/my__nas/a__b";
    QTest::newRow("two together") << "a__b"
                                  << "a__b"
                                  << "a____b";
    QTest::newRow("both marks") << "R&D_files"
                                << "R&&D_files"
                                << "R&&D__files";
    QTest::newRow("none") << "NAS connected"
                          << "NAS connected"
                          << "NAS connected";
  }
  void menuTextKeepsUnderscoresForTheHost() {
    QFETCH(QString, text);
    QFETCH(QString, drawn);
    QFETCH(QString, exported);
    QCOMPARE(menuText(text, MenuKind::drawn), drawn);
    QCOMPARE(menuText(text, MenuKind::exported), exported);
  }
};

// The Q_OBJECT class is defined in a source file rather than a header, so moc's output has to be
// included below, after the class is complete.
QTEST_MAIN(ViewLinesTest)
#include "view_lines_test.moc"
