#pragma once

// Every way of ending the application asks here first: the Quit entry and its
// shortcut, SIGTERM and SIGINT, and the end of the session. A quit while the
// model is idle happens at once. A quit while it is busy is refused with an
// alert when the user asked from the menu; a signal or the session's end has
// nobody to read an alert, so it waits for the model to become idle, and the
// item in hand finishes (a second signal leaves at once). While an update is being prepared the
// quit waits for idle too, and still happens when the update gives up in between.

#include <QObject>
#include <QString>
#include <functional>

namespace larkferry::ui {

enum class QuitSource { menu, signal, session };

struct QuitSeams {
  std::function<bool()> busy;
  // An update is being prepared (AppUpdater's `installing`).
  std::function<bool()> installing;
  // AppUpdater's finishWhenIdle: one pending action, replaced by the next.
  std::function<void(std::function<void()>)> finishWhenIdle;
  // Runs the action once, as soon as the model is idle; survives an update
  // that gives up.
  std::function<void(std::function<void()>)> whenIdle;
  // Asks the pass in hand to leave its remaining items for the next start.
  std::function<void()> stopAfterItem;
  std::function<void(const QString& title, const QString& text)> alert;
  // Ends the event loop with status 0.
  std::function<void()> quit;
  // A second signal while a quit waits: leave at once (the journal lets the
  // next start finish the item in hand).
  std::function<void()> quitAtOnce;
};

class QuitGuard : public QObject {
  Q_OBJECT

 public:
  enum class Reply { now, cancel, later };

  explicit QuitGuard(QuitSeams seams, QObject* parent = nullptr);

  // Decides and acts: quits now, refuses (after the alert), or quits later.
  Reply request(QuitSource source);
  // A quit is decided (now or waiting for idle).
  bool quitting() const { return pending_ || done_; }

 signals:
  void quitDeferred();

 private:
  void finish();

  QuitSeams seams_;
  bool pending_ = false;
  bool done_ = false;
};

}  // namespace larkferry::ui
