#pragma once

// One application per user. The first launch holds a lock file and listens on
// a local socket, both in the user's runtime folder; a later launch finds the
// lock taken, asks the first over the socket to show its activity window, and
// ends. A lock left by a killed instance is stale (its process is gone) and
// is taken over, and so is its socket.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <memory>

namespace larkferry::ui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QObject* parent = nullptr);

  // True when this process is the first: it now listens. False when another
  // instance runs: it was asked to show its window.
  bool claim();

  // The runtime folder's lock and socket paths.
  static QString lockPath();
  static QString socketPath();

 signals:
  // Another launch asked this instance to show itself.
  void showRequested();

 private:
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace larkferry::ui
