#include "ui/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace larkferry::ui {
namespace {

const QByteArray kShow = QByteArrayLiteral("show\n");

QString runtimeFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty())
    folder = QDir::tempPath();
  return folder;
}

bool askFirstToShow() {
  QLocalSocket socket;
  socket.connectToServer(SingleInstance::socketPath());
  if (!socket.waitForConnected(1000))
    return false;
  socket.write(kShow);
  socket.waitForBytesWritten(1000);
  // The first instance answers once it has shown the window.
  socket.waitForReadyRead(2000);
  return true;
}

}  // namespace

QString SingleInstance::lockPath() {
  return runtimeFolder() + QStringLiteral("/larkferry.lock");
}

QString SingleInstance::socketPath() {
  return runtimeFolder() + QStringLiteral("/larkferry.socket");
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->readAll().contains("show"))
          return;
        emit showRequested();
        socket->write("shown\n");
        socket->flush();
      });
    }
  });
}

bool SingleInstance::claim() {
  QDir().mkpath(runtimeFolder());
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Only a lock whose process is gone is stale, however old it is.
  lock_->setStaleLockTime(0);
  QElapsedTimer waited;
  waited.start();
  while (!lock_->tryLock(0)) {
    // The holder may still be starting and not listening yet.
    if (askFirstToShow())
      return false;
    if (waited.elapsed() > 5000)
      return false;
    QThread::msleep(100);
  }
  QLocalServer::removeServer(socketPath());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(socketPath());
  return true;
}

}  // namespace larkferry::ui
