// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace larkferry {

// A few helper threads that run tasks in the order they were posted. The
// threads start with the first tasks that find none idle and end with the
// pool, which first waits for every posted task to finish.
//
// Tasks may be posted in groups: the tasks of one group run in the order
// posted, and a helper free for a task takes it from the next group, in turn,
// that has any waiting. Work on several folders at once, one group each, is so
// spread over the folders rather than taken one folder after another.
//
// Tasks must not throw (a task that does terminates the program): each one
// hands its result, or its exception, to whoever posted it.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task, std::size_t group = 0);

 private:
  void work();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable posted_;
  // Guarded by mutex_: the tasks waiting, by group; their number; the group
  // the last task taken came from.
  std::map<std::size_t, std::deque<std::function<void()>>> groups_;
  std::size_t waiting_ = 0;
  std::size_t lastGroup_ = 0;
  std::size_t idle_ = 0;  // guarded by mutex_
  bool closing_ = false;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Tasks posted to a TaskPool as one batch, which may throw: the caller waits
// for all of them with finish(), which rethrows the first failure in the
// order they were posted, so that which failure is reported does not depend
// on which helper ran first. Leaving the batch's scope by any way waits for
// every task still running, so tasks may use what the caller holds (an open
// folder, say) for as long as the batch lives.
class TaskBatch {
 public:
  TaskBatch() = default;
  ~TaskBatch();
  TaskBatch(const TaskBatch&) = delete;
  TaskBatch& operator=(const TaskBatch&) = delete;

  void post(TaskPool& pool, std::function<void()> task);
  // Whether a task has failed already (to stop handing out more).
  bool failed() const;
  // Waits for every task posted so far, calling `ended` on this thread as
  // tasks end (once for one or several), then rethrows the first failure in
  // the order posted. What `ended` throws passes through, after the wait.
  void finish(const std::function<void()>& ended = {});

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t posted_ = 0;                              // only the caller's
  std::size_t pending_ = 0;                             // guarded by mutex_
  bool untold_ = false;                                 // an end not yet told, guarded by mutex_
  std::map<std::size_t, std::exception_ptr> failures_;  // by order posted, guarded by mutex_
};

}  // namespace larkferry
