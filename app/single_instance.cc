// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <optional>

namespace larkferry {
namespace {

const QByteArray kShow = QByteArrayLiteral("show\n");
const QByteArray kShown = QByteArrayLiteral("shown\n");
const QByteArray kNoWindow = QByteArrayLiteral("headless\n");

QString runtimeFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty())
    folder = QDir::tempPath();
  return folder;
}

// Asks the first instance to show its window: nullopt when it does not
// answer yet, else whether it showed one.
std::optional<bool> askFirstToShow() {
  QLocalSocket socket;
  socket.connectToServer(SingleInstance::socketPath());
  if (!socket.waitForConnected(1000))
    return std::nullopt;
  socket.write(kShow);
  socket.waitForBytesWritten(1000);
  // The first instance answers once it has shown the window.
  QByteArray answer;
  while (!answer.contains('\n') && socket.waitForReadyRead(2000))
    answer += socket.readAll();
  return answer == kShown;
}

}  // namespace

QString SingleInstance::lockPath() {
  return runtimeFolder() + QStringLiteral("/larkferry.lock");
}

QString SingleInstance::socketPath() {
  return runtimeFolder() + QStringLiteral("/larkferry.socket");
}

QString SingleInstance::alreadyRunningLine(qint64 holder) {
  return holder > 0 ? QStringLiteral("Larkferry is already running (process %1).").arg(holder)
                    : QStringLiteral("Larkferry is already running.");
}

SingleInstance::SingleInstance(Front front, QObject* parent) : QObject(parent), front_(front) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->readAll().contains("show"))
          return;
        if (front_ == Front::tray)
          emit showRequested();
        socket->write(front_ == Front::tray ? kShown : kNoWindow);
        socket->flush();
      });
    }
  });
}

SingleInstance::Claim SingleInstance::claim() {
  QDir().mkpath(runtimeFolder());
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Only a lock whose process is gone is stale, however old it is.
  lock_->setStaleLockTime(0);
  QElapsedTimer waited;
  waited.start();
  while (!lock_->tryLock(0)) {
    Claim other;
    QString host, application;
    lock_->getLockInfo(&other.holder, &host, &application);
    if (front_ == Front::headless)
      return other;
    // The holder may still be starting and not listening yet.
    if (const std::optional<bool> shown = askFirstToShow()) {
      other.shown = *shown;
      return other;
    }
    if (waited.elapsed() > 5000)
      return other;
    QThread::msleep(100);
  }
  QLocalServer::removeServer(socketPath());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(socketPath());
  return Claim{.first = true};
}

}  // namespace larkferry
