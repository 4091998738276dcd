// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A private dbus-daemon standing in for the system or the session bus, and
// the one way the tests end the helper processes they start beside it
// (python3-dbusmock's fakes, the bus itself).

#include <QProcess>
#include <QString>
#include <memory>

namespace larkferry::test {

// Starts a bus listening in `dir` and sets `*address` to its address;
// nullptr when dbus-daemon cannot start.
std::unique_ptr<QProcess> startPrivateBus(const QString& dir, QString* address);

// Ends `process` (asked first, killed after three seconds) and resets it;
// nothing for an empty pointer.
void stopProcess(std::unique_ptr<QProcess>& process);

}  // namespace larkferry::test
