// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One application per user, in every mode. The first launch, tray or
// headless, holds a lock file and listens on a local socket, both in the
// user's runtime folder. A later launch finds the lock taken:
//
//   - a tray launch asks the first over the socket to show its window and
//     ends with 0; when the first runs headless (it has no window), the
//     launch prints alreadyRunningLine() and ends with 1;
//   - a headless launch prints alreadyRunningLine() and ends with 1.
//
// A lock left by a killed instance is stale (its process is gone) and is
// taken over, and so is its socket. Main thread only.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace larkferry {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Front { tray, headless };

  explicit SingleInstance(Front front, QObject* parent = nullptr);

  struct Claim {
    bool first = false;  // this process is the one instance and now listens
    bool shown = false;  // not first: the first showed its window
    qint64 holder = 0;   // not first: the first's process id, when known
  };
  Claim claim();

  // "Larkferry is already running (process 1234)."
  static QString alreadyRunningLine(qint64 holder);

  // The runtime folder's lock and socket paths.
  static QString lockPath();
  static QString socketPath();

 signals:
  // Another launch asked this (tray) instance to show itself.
  void showRequested();

 private:
  Front front_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace larkferry
