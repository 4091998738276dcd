/*
 * Runs the transfer model on a plain event loop and turns signals into an orderly quit. The signal
 * handler writes a byte to a pipe, a socket notifier picks it up in the event loop, and normal
 * code there decides what to do. A first signal asks the model to stop and a further one ends the
 * process at once. When a pass is running, the model's change to not busy completes the quit.
 */
#include "app/headless.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>

#include "app/transfer_model.h"

namespace larkferry {
namespace {

// The self-pipe that carries a signal into the event loop.
int signalPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
  // Just a write, which is allowed inside a signal handler. errno is restored because the
  // interrupted code may be about to read it, and the pipe is non-blocking so that a full one
  // cannot stall the handler.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool displayAvailable() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY"))
    return true;
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // Prefixes are compared, so a platform with options, such as "vnc:size=800x600", matches too.
  return platform &&
         (std::strncmp(platform, "offscreen", 9) == 0 ||
          std::strncmp(platform, "minimal", 7) == 0 || std::strncmp(platform, "vnc", 3) == 0);
}

HeadlessRun::HeadlessRun(TransferModel& model, std::FILE* out, QObject* parent)
    : QObject(parent), model_(model), out_(out) {
  connect(&model_, &TransferModel::activityChanged, this, [this] {
    if (model_.activity().isEmpty())
      return;
    std::fprintf(out_, "%s\n", model_.activity().last().toUtf8().constData());
    std::fflush(out_);
  });
  connect(&model_, &TransferModel::busyChanged, this, [this](bool busy) {
    if (!busy && quitWhenIdle_) {
      emit quitting();
      QCoreApplication::exit(0);
    }
  });

  // The pipe is made once per process and reused by a later HeadlessRun. If it cannot be made, the
  // handlers are not installed and the signals keep the action they had.
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &HeadlessRun::onSignal);
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

HeadlessRun::~HeadlessRun() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

void HeadlessRun::onSignal() {
  char bytes[16];
  ssize_t got = read(signalPipe[0], bytes, sizeof bytes);
  // Each byte is one signal, so two that arrive before this read still count as first and second.
  // A failed read gives -1 and the loop does not run.
  for (ssize_t i = 0; i < got; ++i) {
    if (++signals_ == 1) {
      requestQuit();
    } else {
      std::fprintf(out_, "Stopping at once; the next start finishes the item in hand.\n");
      std::fflush(out_);
      std::_Exit(130);
    }
  }
}

void HeadlessRun::requestQuit() {
  // No new pass or status read starts from here on, and a pass in hand
  // leaves its remaining items for the next start.
  model_.setPausedForUpdate(true);
  model_.setStopRequested(true);
  if (!model_.busy()) {
    emit quitting();
    QCoreApplication::exit(0);
    return;
  }
  std::fprintf(out_, "Finishing the item in hand before quitting.\n");
  std::fflush(out_);
  quitWhenIdle_ = true;
}

int runHeadless(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Larkferry"));
  QCoreApplication::setApplicationName(QStringLiteral("Larkferry"));
  TransferModel& model = TransferModel::shared();
  // Connected before the model starts, so that activity reported during start() is printed as
  // well.
  HeadlessRun run(model);
  model.start();
  return QCoreApplication::exec();
}

}  // namespace larkferry
