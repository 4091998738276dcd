// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/task_pool.h"

namespace larkferry {
namespace {

using namespace std::chrono_literals;

// One helper, held busy while the tasks are posted: it then takes the
// groups in turn, each group's tasks in the order posted.
TEST(TaskPool, TakesTheGroupsInTurnAndEachGroupInOrder) {
  std::vector<std::string> ran;
  std::mutex mutex;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TaskPool pool(1);
    pool.post([released] { released.wait(); });
    const auto task = [&](std::string name) {
      return [&, name] {
        const std::lock_guard lock(mutex);
        ran.push_back(name);
      };
    };
    for (const char* name : {"a1", "a2", "a3"}) {
      pool.post(task(name), 1);
    }
    for (const char* name : {"b1", "b2"}) {
      pool.post(task(name), 2);
    }
    pool.post(task("c1"), 7);
    release.set_value();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

// The first task posted fails last: its failure is still the one thrown.
TEST(TaskBatch, RethrowsTheFirstFailureInTheOrderPostedWhicheverEndsFirst) {
  TaskPool pool(4);
  TaskBatch batch;
  std::atomic<int> ran = 0;
  batch.post(pool, [&] {
    std::this_thread::sleep_for(50ms);
    ++ran;
    throw std::runtime_error("first");
  });
  batch.post(pool, [&] {
    ++ran;
    throw std::runtime_error("second");
  });
  batch.post(pool, [&] { ++ran; });
  try {
    batch.finish();
    ADD_FAILURE() << "no failure thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "first");
  }
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(batch.failed()) << "a finished batch starts afresh";
}

TEST(TaskBatch, TellsEveryEndBeforeFinishing) {
  TaskPool pool(3);
  TaskBatch batch;
  std::atomic<int> ended = 0;
  int seen = 0;
  for (int i = 0; i < 20; ++i) {
    batch.post(pool, [&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
      ++ended;
    });
  }
  batch.finish([&] { seen = ended; });
  EXPECT_EQ(seen, 20);
}

// What the caller's callback throws leaves only after every task has ended:
// the tasks may use what the caller's frame holds.
TEST(TaskBatch, AThrowingCallbackWaitsForTheTasksStillRunning) {
  TaskPool pool(2);
  std::atomic<int> ended = 0;
  struct Cancelled {};
  {
    TaskBatch batch;
    batch.post(pool, [&] { ++ended; });
    batch.post(pool, [&] {
      std::this_thread::sleep_for(100ms);
      ++ended;
    });
    EXPECT_THROW(batch.finish([] { throw Cancelled{}; }), Cancelled);
    EXPECT_EQ(ended, 2);
  }
}

}  // namespace
}  // namespace larkferry
