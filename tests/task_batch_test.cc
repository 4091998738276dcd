#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/task_pool.h"

namespace larkferry {
namespace {

using namespace std::chrono_literals;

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
