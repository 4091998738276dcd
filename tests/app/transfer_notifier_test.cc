// SPDX-License-Identifier: GPL-3.0-or-later
// Which conditions the desktop hears about, and when each is withdrawn: a
// table of status reads and passes against a recording notifier.

#include "app/transfer_notifier.h"

#include <QTest>
#include <optional>
#include <vector>

#include "qt_support/fake_services.h"

using larkferry::ItemState;
using larkferry::NASDestination;
using larkferry::TransferNotifier;
using larkferry::TransferStatus;
using larkferry::TransferSummary;
using larkferry::test::FakeNotifier;

namespace {

// One event of the table: a status read, or a pass's end with its items.
struct Event {
  std::optional<TransferStatus> status;
  std::optional<TransferSummary> summary;
  std::vector<ItemState> items;
  bool pass = false;
};

TransferStatus statusOf(bool connected) {
  TransferStatus status;
  status.connected = connected;
  status.message = connected ? "NAS connected" : "The NAS folder is unavailable.";
  status.destination = NASDestination{};
  return status;
}

Event read(bool connected) {
  Event event;
  event.status = statusOf(connected);
  return event;
}

Event passWith(int failed, std::vector<std::string> held = {}, int moved = 0,
               std::int64_t freed = 0) {
  Event event;
  TransferSummary summary;
  summary.failed = failed;
  summary.moved = moved;
  summary.freedBytes = freed;
  event.summary = summary;
  for (const std::string& name : held) {
    ItemState item;
    item.name = name;
    item.kind = ItemState::Kind::inTransfer;
    item.phase = larkferry::Phase::holding;
    event.items.push_back(item);
  }
  event.pass = true;
  return event;
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<Event>)

class TransferNotifierTest : public QObject {
  Q_OBJECT

 private slots:
  void conditionsAreToldOnceAndWithdrawnWhenTheyEnd_data() {
    QTest::addColumn<std::vector<Event>>("events");
    QTest::addColumn<QStringList>("sent");       // keys, in order
    QTest::addColumn<QStringList>("withdrawn");  // keys, in order
    QTest::newRow("NAS away and back")
        << std::vector<Event>{read(true), read(false), read(false), read(true), read(true)}
        << QStringList{"unavailable"} << QStringList{"unavailable"};
    QTest::newRow("away twice") << std::vector<Event>{read(false), read(true), read(false)}
                                << QStringList{"unavailable", "unavailable"}
                                << QStringList{"unavailable"};
    QTest::newRow("failures, then a clean pass")
        << std::vector<Event>{passWith(2), passWith(1), passWith(0), passWith(0)}
        << QStringList{"attention"} << QStringList{"attention"};
    QTest::newRow("a held item, then another, then none")
        << std::vector<Event>{passWith(0, {"a.iso"}), passWith(0, {"a.iso", "b.iso"}),
                              passWith(0, {"b.iso"}), passWith(0)}
        << QStringList{"held:a.iso", "held:b.iso"} << QStringList{"held:a.iso", "held:b.iso"};
  }

  void conditionsAreToldOnceAndWithdrawnWhenTheyEnd() {
    QFETCH(std::vector<Event>, events);
    FakeNotifier notifier;
    TransferNotifier policy(notifier);
    for (const Event& event : events) {
      if (event.status)
        policy.statusRead(*event.status);
      if (event.pass)
        policy.itemsRead(event.summary, event.items);
    }
    QStringList sent;
    for (const FakeNotifier::Sent& one : notifier.sent)
      sent << one.key;
    QTEST(sent, "sent");
    QTEST(notifier.withdrawn, "withdrawn");
  }

  // A pass that moved something is told when asked for, each summary under
  // one key so that it replaces the one before; a pass that moved nothing,
  // and a status read, tell nothing.
  void movesAreToldWhenAskedFor_data() {
    QTest::addColumn<bool>("tellsMoves");
    QTest::addColumn<std::vector<Event>>("events");
    QTest::addColumn<QStringList>("summaries");
    const std::vector<Event> passes{passWith(0, {}, 3, 1'650'000'000), passWith(0), read(true),
                                    passWith(1, {}, 1, 200'000)};
    QTest::newRow("asked for") << true << passes
                               << QStringList{"3 items moved, 1.65 GB freed",
                                              "1 item moved, 200 KB freed"};
    QTest::newRow("not asked for (the default)") << false << passes << QStringList{};
  }
  void movesAreToldWhenAskedFor() {
    QFETCH(bool, tellsMoves);
    QFETCH(std::vector<Event>, events);
    FakeNotifier notifier;
    TransferNotifier policy(notifier);
    policy.setTellsMoves(tellsMoves);
    for (const Event& event : events) {
      if (event.status)
        policy.statusRead(*event.status);
      if (event.pass)
        policy.itemsRead(event.summary, event.items);
    }
    QStringList summaries;
    for (const FakeNotifier::Sent& one : notifier.sent) {
      if (one.key != "moved")
        continue;
      QCOMPARE(one.kind, larkferry::Notice::Kind::done);
      QVERIFY(one.body.contains("verified"));
      summaries << one.summary;
    }
    QTEST(summaries, "summaries");
    QVERIFY(notifier.withdrawn.isEmpty());
  }

  // Off: conditions are followed but nothing is sent or withdrawn, so that
  // turning notifications on does not announce what began before.
  void offFollowsButTellsNothing() {
    FakeNotifier notifier;
    TransferNotifier policy(notifier);
    policy.setEnabled(false);
    policy.statusRead(statusOf(false));
    policy.setEnabled(true);
    policy.statusRead(statusOf(false));
    QVERIFY(notifier.sent.empty());
    policy.statusRead(statusOf(true));
    QCOMPARE(notifier.withdrawn, QStringList{"unavailable"});
  }

  // The items that stayed: where to read why is the front's own, the window
  // in the application, larkferryctl without one.
  void itemsThatStayedSayWhereToLook_data() {
    QTest::addColumn<bool>("headless");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("body");
    QTest::newRow("the application, one item")
        << false << 1 << "1 item stayed in Downloads. The activity window says why.";
    QTest::newRow("the application, three")
        << false << 3 << "3 items stayed in Downloads. The activity window says why.";
    QTest::newRow("headless, one item")
        << true << 1 << "1 item stayed in Downloads. larkferryctl status --items says why.";
  }
  void itemsThatStayedSayWhereToLook() {
    QFETCH(bool, headless);
    QFETCH(int, failed);
    QFETCH(QString, body);
    FakeNotifier notifier;
    std::optional<TransferNotifier> policy;
    if (headless)
      policy.emplace(notifier, QStringLiteral("larkferryctl status --items says why."));
    else
      policy.emplace(notifier);
    policy->itemsRead(passWith(failed).summary, {});
    QCOMPARE(notifier.sent.size(), std::size_t{1});
    QCOMPARE(notifier.sent[0].body, body);
  }
};

QTEST_GUILESS_MAIN(TransferNotifierTest)
#include "transfer_notifier_test.moc"
