// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// QuitRule: how the application ends, in the tray and the headless mode
// alike. Every way of ending asks here: the Quit entry and its shortcut,
// SIGTERM, SIGINT and SIGHUP, the session's end, an update's relaunch.
// records/quit_rule.h decides; this object acts on the decision:
//
//   now     quit() runs at once.
//   ask     the question; "Stop and Quit" asks again as QuitSource::confirmed,
//           "Keep Moving" leaves everything as it was.
//   later   stop(): nothing new starts from here on (no pass, tick, wake-up
//           or remount) and the pass in hand stops at the given point; the
//           log says kQuitLaterLine when an item is in transfer; quit() runs
//           once nothing is in hand, even if an update being prepared gives
//           up meanwhile. An update waiting to relaunch is replaced by the
//           quit, so the quitting application is not started again.
//   atOnce  quitAtOnce(): leave now, with kQuitAtOnceStatus.
//
// Open dialogs are the front's to close in quit(), when the quit happens:
// a quit that waits leaves them as they are.
//
// Main thread only. It owns no work of its own; the model and the updater
// stay the owners of what they run.

#include <QObject>
#include <QString>
#include <functional>

#include "records/quit_rule.h"

namespace larkferry {

struct QuitSeams {
  // The model's and the updater's present state (`decided` is the rule's own).
  std::function<QuitCircumstances()> circumstances;
  // The updater's one pending action after idle (AppUpdater::finishWhenIdle),
  // replaced by the quit; empty without an updater.
  std::function<void(std::function<void()>)> finishWhenIdle;
  // Runs the action once, as soon as nothing is in hand.
  std::function<void(std::function<void()>)> whenIdle;
  // Nothing new starts; the pass in hand stops at `point`.
  std::function<void(StopPoint point)> stop;
  // A line for the activity log.
  std::function<void(const QString& line)> log;
  // Asks `title` and `text` with `stop` (the default) and `keep`; true for
  // `stop`. It may wait for the answer in an event loop of its own.
  std::function<bool(const QString& title, const QString& text, const QString& stop,
                     const QString& keep)>
      ask;
  // Ends the application: its windows close, the event loop ends with 0.
  std::function<void()> quit;
  // Leaves at once; by default kQuitAtOnceLine on standard error and
  // _Exit(kQuitAtOnceStatus).
  std::function<void()> quitAtOnce;
};

class QuitRule : public QObject {
  Q_OBJECT

 public:
  explicit QuitRule(QuitSeams seams, QObject* parent = nullptr);

  // Decides and acts; returns what was decided (for a question answered
  // "Stop and Quit", what was then decided).
  QuitStep request(QuitSource source);
  // A quit is decided (waiting, or done).
  bool quitting() const { return pending_ || done_; }

 signals:
  // A quit now waits for the work in hand.
  void quitDeferred();

 private:
  void finish();

  QuitSeams seams_;
  bool pending_ = false;
  bool done_ = false;
  bool asking_ = false;  // the question is open
};

}  // namespace larkferry
