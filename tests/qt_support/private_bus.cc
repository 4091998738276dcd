// SPDX-License-Identifier: GPL-3.0-or-later
#include "qt_support/private_bus.h"

namespace larkferry::test {

std::unique_ptr<QProcess> startPrivateBus(const QString& dir, QString* address) {
  auto bus = std::make_unique<QProcess>();
  bus->start("dbus-daemon",
             {"--session", "--nofork", "--print-address=1", "--address=unix:dir=" + dir});
  if (!bus->waitForStarted(5000))
    return nullptr;
  for (int i = 0; i < 50 && !bus->canReadLine(); ++i)
    bus->waitForReadyRead(100);
  *address = QString::fromUtf8(bus->readLine()).trimmed();
  return bus;
}

void stopProcess(std::unique_ptr<QProcess>& process) {
  if (!process)
    return;
  process->terminate();
  if (!process->waitForFinished(3000))
    process->kill();
  process->waitForFinished(1000);
  process.reset();
}

}  // namespace larkferry::test
