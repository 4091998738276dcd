#pragma once

// The application without a display: the same model on a plain event loop,
// its activity lines on standard output. SIGINT and SIGTERM go through the
// quit rule: idle quits at once; during a pass the item in hand finishes, the
// rest waits, and the program quits when the pass is over. A second signal
// leaves at once (the journal makes that safe too).

#include <QObject>
#include <cstdio>

namespace larkferry {

class TransferModel;

// Whether a graphical session is reachable: DISPLAY or WAYLAND_DISPLAY set,
// or a Qt platform chosen that needs neither.
bool displayAvailable();

// The one line the application prints when it finds no display.
inline constexpr char kNoDisplayLine[] =
    "No display found: running without the tray, as larkferry --headless.";

// Ties a model to an output and to SIGINT/SIGTERM while it lives; quits the
// application's event loop with status 0 when the rule allows.
class HeadlessRun : public QObject {
  Q_OBJECT
 public:
  explicit HeadlessRun(TransferModel& model, std::FILE* out = stdout, QObject* parent = nullptr);
  ~HeadlessRun() override;

  // What a first SIGINT or SIGTERM does.
  void requestQuit();

 signals:
  void quitting();

 private:
  void onSignal();

  TransferModel& model_;
  std::FILE* out_;
  int signals_ = 0;
  bool quitWhenIdle_ = false;
};

// `larkferry --headless`: builds a QCoreApplication, starts the shared model
// and runs until a signal ends it. Returns the exit status.
int runHeadless(int argc, char** argv);

}  // namespace larkferry
