// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// SIGTERM, SIGINT and SIGHUP delivered as a Qt signal on the main thread (a
// handler may only write to a pipe; the event loop reads the other end).

#include <QObject>

class QSocketNotifier;

namespace larkferry {

class UnixSignals : public QObject {
  Q_OBJECT

 public:
  explicit UnixSignals(QObject* parent = nullptr);
  ~UnixSignals() override;

 signals:
  void received(int signal);

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace larkferry
