// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/quit_rule.h"

#include <unistd.h>

#include <QPointer>
#include <cstdlib>
#include <cstring>

namespace larkferry {

namespace {

void leaveAtOnce() {
  const char* line = kQuitAtOnceLine;
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line, std::strlen(line));
  written = ::write(STDERR_FILENO, "\n", 1);
  std::_Exit(kQuitAtOnceStatus);
}

}  // namespace

QuitRule::QuitRule(QuitSeams seams, QObject* parent) : QObject(parent), seams_(std::move(seams)) {
  if (!seams_.quitAtOnce)
    seams_.quitAtOnce = leaveAtOnce;
}

QuitStep QuitRule::request(QuitSource source) {
  if (done_)
    return QuitStep::now;
  QuitCircumstances now = seams_.circumstances();
  now.decided = pending_;
  const QuitStep step = decideQuit(source, now);
  switch (step) {
    case QuitStep::now:
      seams_.stop(StopPoint::itemInHand);
      finish();
      break;
    case QuitStep::ask: {
      // One question at a time: Ctrl+Q again while it is open asks nothing more.
      if (asking_)
        break;
      asking_ = true;
      const bool stop = seams_.ask(QString::fromUtf8(kAskTitle), QString::fromUtf8(kAskText),
                                   QString::fromUtf8(kStopAndQuit), QString::fromUtf8(kKeepMoving));
      asking_ = false;
      // Whatever happened while the question was open (the pass ended, a
      // signal decided) is decided afresh.
      if (stop)
        return request(QuitSource::confirmed);
      break;
    }
    case QuitStep::wait:
      break;
    case QuitStep::atOnce:
      seams_.quitAtOnce();
      break;
    case QuitStep::later: {
      pending_ = true;
      seams_.stop(StopPoint::itemInHand);
      if (announcesWaiting(step, now) && seams_.log)
        seams_.log(QString::fromUtf8(kQuitLaterLine));
      QPointer<QuitRule> self(this);
      const auto quitWhenIdle = [self] {
        if (self)
          self->finish();
      };
      if (now.installing && seams_.finishWhenIdle)
        seams_.finishWhenIdle(quitWhenIdle);
      // An update that gives up drops the action above; this one stays.
      seams_.whenIdle(quitWhenIdle);
      emit quitDeferred();
      break;
    }
  }
  return step;
}

void QuitRule::finish() {
  if (done_)
    return;
  done_ = true;
  pending_ = false;
  seams_.quit();
}

}  // namespace larkferry
