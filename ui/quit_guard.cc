#include "ui/quit_guard.h"

#include <QPointer>

namespace larkferry::ui {

QuitGuard::QuitGuard(QuitSeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)) {}

QuitGuard::Reply QuitGuard::request(QuitSource source) {
  if (done_)
    return Reply::now;
  if (!seams_.busy()) {
    finish();
    return Reply::now;
  }
  const bool installing = seams_.installing && seams_.installing();
  if (installing || source != QuitSource::menu) {
    if (pending_) {
      if (source == QuitSource::signal && seams_.quitAtOnce)
        seams_.quitAtOnce();
      return Reply::later;
    }
    pending_ = true;
    if (seams_.stopAfterItem)
      seams_.stopAfterItem();
    QPointer<QuitGuard> self(this);
    const auto quitWhenIdle = [self] {
      if (self)
        self->finish();
    };
    // Replaces the update's continuation, so the update does not relaunch
    // the application that is quitting.
    if (installing && seams_.finishWhenIdle)
      seams_.finishWhenIdle(quitWhenIdle);
    // An update that gives up cancels the action above; this one stays.
    seams_.whenIdle(quitWhenIdle);
    emit quitDeferred();
    return Reply::later;
  }
  seams_.alert(QStringLiteral("A transfer is running"),
               QStringLiteral("Wait for the current transfer to finish before quitting. Files are "
                              "verified on the NAS before local cleanup."));
  return Reply::cancel;
}

void QuitGuard::finish() {
  if (done_)
    return;
  done_ = true;
  pending_ = false;
  seams_.quit();
}

}  // namespace larkferry::ui
