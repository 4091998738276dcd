// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/engine_worker.h"

#include <QMetaObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/visible_text.h"
#include "records/transfer_failure.h"

namespace larkferry {
namespace {

const char kEngineUnavailable[] =
    "The transfer engine is unavailable. Reopen the app after resolving the setup error.";

QString errorText(const std::exception& error) {
  return shownText(std::string_view(error.what()));
}

}  // namespace

// The thread, its queue, and everything only it touches.
struct EngineWorker::Thread {
  Opener open;
  EngineOptions options;
  std::unique_ptr<NASReconnect> reconnect;
  std::function<double()> uptime;

  std::atomic<bool> stopRequested{false};
  // The pass in hand stops; cleared as each pass begins and ends.
  std::atomic<bool> passStop{false};
  // Passes begun: the reader opens its engine afresh for each, so that it
  // follows a NAS folder or settings changed in between.
  std::atomic<int> passes{0};
  int openedForPass = -1;  // the reader's
  std::mutex progressMutex;
  std::optional<TransferProgress> pendingProgress;
  bool progressPosted = false;

  // Worker thread only.
  std::unique_ptr<Engine> engine;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;  // last: starts once the rest is ready

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (stopping)
        return;
      jobs.push_back(std::move(job));
    }
    wake.notify_all();
  }

  // Drops the jobs not yet started, closes the engine after the one in hand
  // and ends the thread.
  void finish() {
    {
      std::lock_guard lock(mutex);
      jobs.clear();
      jobs.push_back([this] { engine.reset(); });
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty())
          return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // The status, a remount when asked (and no stop is), and the items.
  StatusRead readStatus(EngineWorker* owner, bool remount, double waitSeconds) {
    StatusRead read;
    try {
      if (!engine)
        throw TransferFailure(kEngineUnavailable);
      TransferStatus fresh = engine->status();
      if (remount && !stopRequested && reconnect->attempt(fresh, uptime())) {
        fresh = engine->status();
        if (fresh.connected)
          emit owner->logLine(QStringLiteral("Reconnected to the NAS."));
      }
      read.status = std::move(fresh);
    } catch (const std::exception& error) {
      read.error = errorText(error);
      return read;
    }
    try {
      read.items = engine->items(waitSeconds);
    } catch (const std::exception&) {
      // The items are a view for the windows; the last ones stay shown.
    }
    return read;
  }
};

EngineWorker::EngineWorker(Opener open, EngineOptions options,
                           std::unique_ptr<NASReconnect> reconnect, std::function<double()> uptime,
                           QObject* parent)
    : QObject(parent), thread_(std::make_unique<Thread>()), reader_(std::make_unique<Thread>()) {
  reader_->open = open;
  reader_->options = options;
  reader_->thread = std::thread([reader = reader_.get()] { reader->loop(); });
  thread_->open = std::move(open);
  thread_->options = std::move(options);
  thread_->reconnect = std::move(reconnect);
  thread_->uptime = std::move(uptime);
  thread_->thread = std::thread([thread = thread_.get()] { thread->loop(); });
}

EngineWorker::~EngineWorker() {
  thread_->stopRequested = true;
  thread_->finish();
  reader_->finish();
}

void EngineWorker::requestStop() {
  thread_->stopRequested = true;
}

void EngineWorker::stopPass() {
  thread_->passStop = true;
}

bool EngineWorker::stopRequested() const {
  return thread_->stopRequested.load();
}

// Signals emitted on the worker thread reach this object's thread queued
// (Qt's automatic connection); continuations are posted the same way.
void EngineWorker::open(bool reconnect, double waitSeconds,
                        std::function<void(std::optional<QString>, StatusRead)> done) {
  Thread* thread = thread_.get();
  thread_->submit([this, thread, reconnect, waitSeconds, done = std::move(done)] {
    EngineCallbacks callbacks;
    callbacks.log = [this](const std::string& line) { emit logLine(QString::fromStdString(line)); };
    // A progress update posted before the end of the item reaches the owner
    // before that end does.
    callbacks.activity = [this](bool active) { emit activity(active); };
    callbacks.progress = [this, thread](const TransferProgress& progress) {
      std::lock_guard lock(thread->progressMutex);
      thread->pendingProgress = progress;
      if (thread->progressPosted)
        return;
      // One posted update at a time; it takes the newest figures when it runs.
      thread->progressPosted = true;
      QMetaObject::invokeMethod(
          this,
          [this, thread] {
            std::optional<TransferProgress> latest;
            {
              std::lock_guard inner(thread->progressMutex);
              thread->progressPosted = false;
              latest = std::move(thread->pendingProgress);
              thread->pendingProgress.reset();
            }
            if (latest)
              emit this->progress(*latest);
          },
          Qt::QueuedConnection);
    };
    callbacks.stopRequested = [thread] {
      return thread->stopRequested.load() || thread->passStop.load();
    };
    std::optional<QString> failure;
    StatusRead read;
    try {
      thread->engine = thread->open(thread->options, std::move(callbacks));
    } catch (const std::exception& error) {
      failure = errorText(error);
    }
    if (!failure)
      read = thread->readStatus(this, reconnect, waitSeconds);
    QMetaObject::invokeMethod(
        this, [done, failure, read = std::move(read)] { done(failure, read); },
        Qt::QueuedConnection);
  });
}

void EngineWorker::pass(PassKind kind, double waitSeconds, bool reconnect,
                        std::function<void(PassResult)> done) {
  Thread* thread = thread_.get();
  thread_->submit([this, thread, kind, waitSeconds, reconnect, done = std::move(done)] {
    PassResult result;
    // A stop asked before this pass began was meant for another.
    thread->passStop = false;
    ++thread->passes;
    try {
      if (!thread->engine)
        throw TransferFailure(kEngineUnavailable);
      result.summary = thread->engine->run(kind, waitSeconds);
      result.result = QString::fromStdString(result.summary->description());
    } catch (const std::exception& error) {
      result.result = errorText(error);
    }
    thread->passStop = false;
    result.read = thread->readStatus(this, reconnect, waitSeconds);
    QMetaObject::invokeMethod(
        this, [done, result = std::move(result)] { done(result); }, Qt::QueuedConnection);
  });
}

void EngineWorker::read(bool reconnect, double waitSeconds, std::function<void(StatusRead)> done) {
  Thread* thread = thread_.get();
  thread_->submit([this, thread, reconnect, waitSeconds, done = std::move(done)] {
    StatusRead read = thread->readStatus(this, reconnect, waitSeconds);
    QMetaObject::invokeMethod(
        this, [done, read = std::move(read)] { done(read); }, Qt::QueuedConnection);
  });
}

void EngineWorker::setDestination(const QString& folder, double waitSeconds,
                                  std::function<void(std::optional<QString>, StatusRead)> done) {
  Thread* thread = thread_.get();
  thread_->submit([this, thread, folder, waitSeconds, done = std::move(done)] {
    std::optional<QString> failure;
    StatusRead read;
    try {
      if (!thread->engine)
        throw TransferFailure("The transfer engine is unavailable.");
      thread->engine->setDestination(folder.toStdString());
    } catch (const std::exception& error) {
      failure = errorText(error);
    }
    if (!failure)
      read = thread->readStatus(this, false, waitSeconds);
    QMetaObject::invokeMethod(
        this, [done, failure, read = std::move(read)] { done(failure, read); },
        Qt::QueuedConnection);
  });
}

void EngineWorker::readItems(double waitSeconds,
                             std::function<void(std::optional<std::vector<ItemState>>)> done) {
  Thread* reader = reader_.get();
  Thread* passes = thread_.get();
  reader_->submit([this, reader, passes, waitSeconds, done = std::move(done)] {
    std::optional<std::vector<ItemState>> items;
    try {
      const int pass = passes->passes.load();
      if (!reader->engine || reader->openedForPass != pass) {
        reader->engine.reset();
        reader->engine = reader->open(reader->options, EngineCallbacks{});
        reader->openedForPass = pass;
      }
      items = reader->engine->items(waitSeconds);
    } catch (const std::exception&) {
      // The list stays as it was until the pass's own read.
    }
    QMetaObject::invokeMethod(
        this, [done, items = std::move(items)] { done(items); }, Qt::QueuedConnection);
  });
}

void EngineWorker::setRateLimit(std::optional<double> bytesPerSecond) {
  Thread* thread = thread_.get();
  thread_->submit([thread, bytesPerSecond] {
    if (!thread->engine)
      return;
    try {
      thread->engine->setRateLimit(bytesPerSecond);
    } catch (const std::exception&) {
      // The model validated it; the limit in force stays.
    }
  });
}

void EngineWorker::checkFolder(
    const QString& folder,
    std::function<void(std::optional<NASDestination>, std::optional<QString>)> done) {
  Thread* thread = thread_.get();
  thread_->submit([this, thread, folder, done = std::move(done)] {
    std::optional<NASDestination> destination;
    std::optional<QString> failure;
    try {
      if (!thread->engine)
        throw TransferFailure("The transfer engine is unavailable.");
      destination = thread->engine->checkedFolder(folder.toStdString());
    } catch (const std::exception& error) {
      failure = errorText(error);
    }
    QMetaObject::invokeMethod(
        this, [done, destination, failure] { done(destination, failure); }, Qt::QueuedConnection);
  });
}

}  // namespace larkferry
