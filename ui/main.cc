// SPDX-License-Identifier: GPL-3.0-or-later
// larkferry: the tray application. With no display at all (or with
// --headless) it runs the same model without windows.

#include <QApplication>
#include <QSessionManager>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/headless.h"
#include "app/single_instance.h"
#include "app/transfer_model.h"
#include "app/unix_signals.h"
#include "app/update/app_updater.h"
#include "app/version.h"
#include "ui/icon_painter.h"
#include "ui/larkferry_app.h"
#include "ui/update_window.h"

namespace {

constexpr int kUsageStatus = 2;

// The raw string starts right after its opening parenthesis, so the output has no blank first
// line. It ends with its own newline, and fputs adds none.
constexpr const char* kUsageText =
    R"(Usage: larkferry [--headless] [--help] [--version]

Keeps your Downloads folder local while moving finished downloads to a folder
on a mounted network share, verified and without overwriting anything. Runs
in the system tray; with no tray it opens its window.

  --headless   run without windows, the activity on standard output (also
               what happens on a machine with no display); Ctrl-C or SIGTERM
               stop the item in hand, which stays in Downloads, and quit
  --help       this text
  --version    the version

larkferryctl is the command-line front of the same engine.
)";

// The first argument that is none of the program's own (Qt's own options are
// taken out of argv by QApplication before the application's are checked),
// or nothing.
const char* unknownArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument != "--headless" && argument != "--help" && argument != "-h" &&
        argument != "--version")
      return argv[i];
  }
  return nullptr;
}

// An argument the program does not know: the usage on standard error, and
// the status of a usage error.
int usageError(const char* argument) {
  const std::string_view text = argument;
  std::fprintf(stderr, "larkferry: %s %s.\n\n",
               text.starts_with('-') ? "unknown option" : "unexpected argument", argument);
  std::fputs(kUsageText, stderr);
  return kUsageStatus;
}

bool hasArgument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0)
      return true;
  }
  return false;
}

bool wantsHeadless(int argc, char** argv) {
  return hasArgument(argc, argv, "--headless");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkferry;
  if (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h")) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  if (hasArgument(argc, argv, "--version")) {
    std::printf("larkferry %s\n", applicationVersion());
    return 0;
  }
  if (wantsHeadless(argc, argv) || !displayAvailable()) {
    if (const char* unknown = unknownArgument(argc, argv))
      return usageError(unknown);
    if (!wantsHeadless(argc, argv)) {
      std::printf("%s\n", kNoDisplayLine);
      std::fflush(stdout);
    }
    return runHeadless(argc, argv);
  }

  QApplication application(argc, argv);
  if (const char* unknown = unknownArgument(argc, argv))
    return usageError(unknown);
  QCoreApplication::setOrganizationName(QStringLiteral("Larkferry"));
  QCoreApplication::setApplicationName(QStringLiteral("Larkferry"));
  QGuiApplication::setDesktopFileName(QStringLiteral("larkferry"));
  QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("larkferry"),
                                                  ui::indicatorIcon(TransferIndicator::connected)));
  // A tray application lives on with every window closed.
  QApplication::setQuitOnLastWindowClosed(false);

  SingleInstance instance(SingleInstance::Front::tray);
  if (const SingleInstance::Claim claim = instance.claim(); !claim.first) {
    if (claim.shown)
      return 0;
    // The first runs without a window (headless): say where it is.
    std::fprintf(stderr, "%s\n",
                 SingleInstance::alreadyRunningLine(claim.holder).toUtf8().constData());
    return 1;
  }

  // Destroyed in this order before the application: the window side, then
  // the model, whose worker finishes the call in hand and is joined.
  TransferModel model(ModelServices{});
  AppUpdater& updater = AppUpdater::shared(model);
  ui::UpdateWindow updateWindow(updater);
  ui::LarkferryApp app(model, ui::UpdaterSeams{
                                  .canCheck = [&updater] { return updater.canCheck(); },
                                  .installing = [&updater] { return updater.installing(); },
                                  .finishWhenIdle =
                                      [&updater](std::function<void()> action) {
                                        updater.finishWhenIdle(std::move(action));
                                      },
                                  .check = [&updateWindow] { updateWindow.checkNow(); },
                              });
  QObject::connect(&updater, &AppUpdater::canCheckChanged, &app, &ui::LarkferryApp::update);
  QObject::connect(&instance, &SingleInstance::showRequested, &app,
                   &ui::LarkferryApp::showActivity);

  UnixSignals unixSignals;
  QObject::connect(&unixSignals, &UnixSignals::received, &app,
                   [&app] { app.requestQuit(QuitSource::signal); });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &app,
                   [&app](QSessionManager&) { app.requestQuit(QuitSource::session); });

  app.install();
  // Once launching has finished: the model, then the updater.
  QTimer::singleShot(0, &app, [&model, &updater, &app] {
    // A quit decided before this turn of the loop starts nothing.
    if (app.quitRule().quitting())
      return;
    model.start();
    updater.start();
  });
  return QApplication::exec();
}
