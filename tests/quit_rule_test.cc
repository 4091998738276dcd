// SPDX-License-Identifier: GPL-3.0-or-later
// The quit rule every front follows (records/quit_rule.h), by table: the
// application's QuitRule (tests/app/quit_rule_actions_test.cc) and
// `larkferryctl watch` (tests/cli_test.cc) act on these same decisions.

#include "records/quit_rule.h"

#include <gtest/gtest.h>

#include <ostream>

namespace larkferry {
namespace {

struct QuitCase {
  const char* name;
  QuitSource source;
  QuitCircumstances now;
  QuitStep step;
  bool announces;  // kQuitLaterLine goes to the log
};

void PrintTo(const QuitCase& row, std::ostream* out) {
  *out << row.name;
}

class QuitRuleTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitRuleTest, DecidesAsTheTableSays) {
  const QuitCase& row = GetParam();
  EXPECT_EQ(decideQuit(row.source, row.now), row.step);
  EXPECT_EQ(announcesWaiting(row.step, row.now), row.announces);
}

constexpr QuitCircumstances kIdle{};
constexpr QuitCircumstances kPassBetweenItems{.working = true};
constexpr QuitCircumstances kTransfer{.working = true, .transferring = true};
constexpr QuitCircumstances kTransferWhileUpdating{
    .working = true, .transferring = true, .installing = true};
constexpr QuitCircumstances kWaiting{.decided = true, .working = true, .transferring = true};

INSTANTIATE_TEST_SUITE_P(
    Rows, QuitRuleTest,
    ::testing::Values(
        QuitCase{"IdleMenu", QuitSource::menu, kIdle, QuitStep::now, false},
        QuitCase{"IdleSignal", QuitSource::signal, kIdle, QuitStep::now, false},
        QuitCase{"IdleSession", QuitSource::session, kIdle, QuitStep::now, false},
        QuitCase{"IdleConfirmed", QuitSource::confirmed, kIdle, QuitStep::now, false},
        QuitCase{"MenuDuringATransfer", QuitSource::menu, kTransfer, QuitStep::ask, false},
        // A pass between items, the start, a change of NAS folder: nothing
        // to ask; the quit waits for the call in hand, and says nothing.
        QuitCase{"MenuBetweenItems", QuitSource::menu, kPassBetweenItems, QuitStep::later, false},
        QuitCase{"ConfirmedDuringATransfer", QuitSource::confirmed, kTransfer, QuitStep::later,
                 true},
        QuitCase{"MenuWhileAnUpdateWaits", QuitSource::menu, kTransferWhileUpdating,
                 QuitStep::later, true},
        QuitCase{"SignalDuringATransfer", QuitSource::signal, kTransfer, QuitStep::later, true},
        QuitCase{"SessionDuringATransfer", QuitSource::session, kTransfer, QuitStep::later, true},
        // The start, a status read with the pass, a change of NAS folder: the
        // quit waits, and says nothing of a transfer.
        QuitCase{"SignalDuringOtherWork", QuitSource::signal, kPassBetweenItems, QuitStep::later,
                 false},
        QuitCase{"SecondSignal", QuitSource::signal, kWaiting, QuitStep::atOnce, false},
        QuitCase{"SessionWhileWaiting", QuitSource::session, kWaiting, QuitStep::wait, false},
        QuitCase{"MenuWhileWaiting", QuitSource::menu, kWaiting, QuitStep::wait, false},
        QuitCase{"ConfirmedWhileWaiting", QuitSource::confirmed, kWaiting, QuitStep::wait, false},
        QuitCase{"SecondSignalOnceIdle",
                 QuitSource::signal,
                 {.decided = true},
                 QuitStep::atOnce,
                 false}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace larkferry
