#include "platform/task_pool.h"

#include <utility>

namespace larkferry {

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

void TaskPool::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_.size() >= limit_) {
      posted_.notify_one();
      return;
    }
  }
  threads_.emplace_back([this] { work(); });
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    posted_.wait(lock, [this] { return !tasks_.empty() || closing_; });
    --idle_;
    if (tasks_.empty()) {
      return;  // closing, and nothing left to run
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace larkferry
