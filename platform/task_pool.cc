// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/task_pool.h"

#include <utility>

namespace larkferry {

// With a limit of zero, post() would start no thread and its tasks would never run.
TaskPool::TaskPool(std::size_t threads) : limit_(threads == 0 ? 1 : threads) {}

TaskPool::~TaskPool() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  posted_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void TaskPool::post(std::function<void()> task, std::size_t group) {
  bool enoughThreads = false;
  {
    const std::lock_guard lock(mutex_);
    groups_[group].push_back(std::move(task));
    ++waiting_;
    // A woken thread counts as idle until it holds the mutex again, so idle_ is compared with
    // waiting_: with one idle thread, a second quick post sees 1 against 2 and starts another.
    enoughThreads = idle_ >= waiting_ || threads_.size() >= limit_;
  }
  if (enoughThreads) {
    // Woken after the unlock, a thread need not wait for the mutex at once.
    posted_.notify_one();
    return;
  }
  // threads_ grows outside the mutex, so calls to post() must not overlap.
  threads_.emplace_back([this] { work(); });
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    posted_.wait(lock, [this] { return waiting_ > 0 || closing_; });
    --idle_;
    if (waiting_ == 0) {
      return;  // closing, and nothing left to run
    }
    // Takes the next higher group, wrapping round: with groups 1, 4 and 7 waiting and 4 served
    // last, 7 comes next, then 1.
    auto group = groups_.upper_bound(lastGroup_);
    if (group == groups_.end()) {
      group = groups_.begin();
    }
    std::function<void()> task = std::move(group->second.front());
    group->second.pop_front();
    lastGroup_ = group->first;
    // Empty groups are dropped, so front() above always finds a task.
    if (group->second.empty()) {
      groups_.erase(group);
    }
    --waiting_;
    lock.unlock();
    task();
    lock.lock();
  }
}

TaskBatch::~TaskBatch() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_ == 0; });
}

void TaskBatch::post(TaskPool& pool, std::function<void()> task) {
  const std::size_t order = posted_++;
  {
    const std::lock_guard lock(mutex_);
    // Counted before the pool gets the task, or a quick task could decrement pending_ first.
    ++pending_;
  }
  pool.post([this, order, task = std::move(task)] {
    std::exception_ptr failure;
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    if (failure) {
      failures_.emplace(order, failure);
    }
    --pending_;
    untold_ = true;
    // Notified under the mutex: once it is released with pending_ at zero, the batch may be
    // destroyed.
    changed_.notify_all();
  });
}

bool TaskBatch::failed() const {
  const std::lock_guard lock(mutex_);
  return !failures_.empty();
}

void TaskBatch::finish(const std::function<void()>& ended) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ == 0 || untold_; });
    const bool done = pending_ == 0;
    // Clearing untold_ before the unlock keeps an end that arrives during the callback for another
    // round.
    if (std::exchange(untold_, false) && ended) {
      lock.unlock();
      try {
        ended();
      } catch (...) {
        lock.lock();
        changed_.wait(lock, [this] { return pending_ == 0; });
        throw;
      }
      lock.lock();
    }
    if (done) {
      break;
    }
  }
  if (!failures_.empty()) {
    const std::exception_ptr first = failures_.begin()->second;
    failures_.clear();
    std::rethrow_exception(first);
  }
}

}  // namespace larkferry
