// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one rule every front follows when asked to end: the tray application
// (its Quit entry, SIGTERM/SIGINT/SIGHUP, the session's end), the headless
// mode and `larkferryctl watch`. Pure, so that each front asks it the same
// way and one table proves it (tests/quit_rule_test.cc); no Qt, so that the
// command line shares it. Its texts are the fronts' only words on quitting.
//
//   nothing in hand             → now: end at once.
//   an item in transfer, from   → ask: "A transfer is running", with "Stop and
//   the menu                      Quit" (asked again as `confirmed`) and
//                                 "Keep Moving" (nothing happens); an update
//                                 being prepared turns this into later.
//   work in hand, otherwise     → later: nothing new starts, the item in hand
//                                 stops and stays in Downloads (or, already
//                                 published, finishes), the pass leaves the
//                                 rest for the next start, then the front ends.
//   a quit already waiting      → a signal: atOnce, the front leaves with
//                                 kQuitAtOnceStatus (the journal lets the next
//                                 start finish the item in hand); anything
//                                 else: keep waiting.
//
// "Work in hand" is an engine call running (the start, a pass, a change of
// NAS folder), never an open dialog: a dialog nobody answers must not keep a
// signalled quit waiting, and a quit that waits leaves open dialogs alone
// until it happens.
//
// Safe to call from a signal handler: it allocates nothing and takes no lock.

namespace larkferry {

// `confirmed`: the user chose "Stop and Quit" when asked.
enum class QuitSource { menu, confirmed, signal, session };

// Where a quit that waits lets the pass in hand stop: at the item in hand,
// which the engine stops at its next chunk and rolls back unless it is
// published already (EngineCallbacks::stopRequested).
enum class StopPoint { itemInHand };

struct QuitCircumstances {
  bool decided = false;       // a quit is already waiting
  bool working = false;       // an engine call is in hand
  bool transferring = false;  // an item is being copied or verified
  bool installing = false;    // an update is being prepared
};

enum class QuitStep {
  now,     // end at once
  ask,     // ask the user (kAskTitle, kAskText; kStopAndQuit, kKeepMoving)
  later,   // stop at StopPoint::itemInHand, end when nothing is in hand
  wait,    // a quit already waits: nothing more to do
  atOnce,  // print kQuitAtOnceLine and leave with kQuitAtOnceStatus
};

constexpr QuitStep decideQuit(QuitSource source, const QuitCircumstances& now) {
  if (now.decided)
    return source == QuitSource::signal ? QuitStep::atOnce : QuitStep::wait;
  if (!now.working)
    return QuitStep::now;
  // Nothing to ask while no item is in transfer: the call in hand ends soon.
  if (source == QuitSource::menu && !now.installing && now.transferring)
    return QuitStep::ask;
  return QuitStep::later;
}

// The line a front logs when a quit waits, only while an item is in transfer
// (a quit waiting for a status read or the start says nothing).
constexpr bool announcesWaiting(QuitStep step, const QuitCircumstances& now) {
  return step == QuitStep::later && now.transferring;
}

inline constexpr char kQuitLaterLine[] = "Stopping the current transfer, then quitting.";
inline constexpr char kQuitAtOnceLine[] =
    "Stopping at once; the next start finishes the item in hand.";
inline constexpr int kQuitAtOnceStatus = 130;
inline constexpr char kAskTitle[] = "A transfer is running";
inline constexpr char kAskText[] =
    "Stop and Quit stops the item in hand: it stays whole in Downloads and moves after the next "
    "start. Keep Moving lets the transfer go on.";
inline constexpr char kStopAndQuit[] = "Stop and Quit";
inline constexpr char kKeepMoving[] = "Keep Moving";

}  // namespace larkferry
