// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The application without a display: the same model on a plain event loop,
// its activity lines on standard output. SIGINT, SIGTERM and SIGHUP go
// through the quit rule (app/quit_rule.h): idle quits at once; during a pass
// the item in hand stops and stays in Downloads (one already published
// finishes), the rest waits for the next start, and the program quits when
// the pass is over. A second signal leaves at once (the
// journal makes that safe too). Main thread only.

#include <QObject>
#include <cstdio>

#include "app/quit_rule.h"
#include "app/unix_signals.h"

namespace larkferry {

class TransferModel;

// Whether a graphical session is reachable: DISPLAY or WAYLAND_DISPLAY set,
// or a Qt platform chosen that needs neither.
bool displayAvailable();

// The one line the application prints when it finds no display.
inline constexpr char kNoDisplayLine[] =
    "No display found: running without the tray, as larkferry --headless.";

// Ties a model to an output and to the quit signals while it lives; quits the
// application's event loop with status 0 when the rule allows.
class HeadlessRun : public QObject {
  Q_OBJECT
 public:
  explicit HeadlessRun(TransferModel& model, std::FILE* out = stdout, QObject* parent = nullptr);

  // What a signal does.
  QuitStep requestQuit();

 signals:
  void quitting();

 private:
  TransferModel& model_;
  std::FILE* out_;
  UnixSignals signals_;
  QuitRule rule_;
};

// `larkferry --headless`: builds a QCoreApplication, claims the one instance
// (another one running: its line on standard error, status 1), starts the
// model and runs until a signal ends it; the model is gone, its worker
// joined, before this returns. Returns the exit status.
int runHeadless(int argc, char** argv);

}  // namespace larkferry
