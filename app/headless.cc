// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/headless.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/single_instance.h"
#include "app/transfer_model.h"

namespace larkferry {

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
    : QObject(parent),
      model_(model),
      out_(out),
      rule_(QuitSeams{
          .circumstances =
              [this] {
                return QuitCircumstances{.working = model_.working(),
                                         .transferring = model_.copying()};
              },
          .finishWhenIdle = {},
          .whenIdle =
              [this](std::function<void()> action) {
                if (!model_.working()) {
                  QTimer::singleShot(0, this, std::move(action));
                  return;
                }
                auto once = std::make_shared<QMetaObject::Connection>();
                *once = connect(&model_, &TransferModel::workingChanged, this,
                                [once, action = std::move(action)](bool working) {
                                  if (working)
                                    return;
                                  QObject::disconnect(*once);
                                  action();
                                });
              },
          .stop = [this](StopPoint point) { model_.beginQuit(point); },
          .log = [this](const QString& line) { model_.append(line); },
          // Only signals and the session end a headless run: nobody to ask.
          .ask = [](const QString&, const QString&, const QString&,
                    const QString&) { return true; },
          .quit =
              [this] {
                emit quitting();
                QCoreApplication::exit(0);
              },
          .quitAtOnce =
              [this] {
                std::fprintf(out_, "%s\n", kQuitAtOnceLine);
                std::fflush(out_);
                std::_Exit(kQuitAtOnceStatus);
              },
      }) {
  connect(&model_, &TransferModel::lineLogged, this, [this](const QString& line) {
    std::fprintf(out_, "%s\n", line.toUtf8().constData());
    std::fflush(out_);
  });
  connect(&signals_, &UnixSignals::received, this, [this] { requestQuit(); });
}

QuitStep HeadlessRun::requestQuit() {
  return rule_.request(QuitSource::signal);
}

int runHeadless(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Larkferry"));
  QCoreApplication::setApplicationName(QStringLiteral("Larkferry"));
  SingleInstance instance(SingleInstance::Front::headless);
  if (const SingleInstance::Claim claim = instance.claim(); !claim.first) {
    std::fprintf(stderr, "%s\n",
                 SingleInstance::alreadyRunningLine(claim.holder).toUtf8().constData());
    return 1;
  }
  // No window to choose the NAS folder in: the command line does it.
  ModelServices services;
  services.headless = true;
  TransferModel model(std::move(services));
  HeadlessRun run(model);
  model.start();
  return QCoreApplication::exec();
}

}  // namespace larkferry
