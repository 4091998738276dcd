// SPDX-License-Identifier: GPL-3.0-or-later
// The token bucket behind the rate limit: its average over many takes, the
// burst it allows after a pause, several threads sharing it, and a stop
// request cutting its sleep short. Times are measured against the bucket's
// own schedule (paidAt), so a slow machine cannot fail them; the rate with a
// stopwatch is bench/rate_limit_bench's.

#include "platform/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace larkferry {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

double secondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

TEST(RateLimitTest, TakesSleepUntilTheBytesFitTheRate) {
  const auto start = Clock::now();
  RateLimit limit(1'000'000);  // 1 MB/s: 200 KB takes 0.2 s
  for (int i = 0; i < 4; ++i) {
    limit.take(50'000);
  }
  const auto end = Clock::now();
  // No credit at the start: the schedule is the bytes over the rate...
  EXPECT_NEAR(secondsSince(start, limit.paidAt()), 0.2, 0.02);
  // ...and take() returned no earlier than it.
  EXPECT_GE(end, limit.paidAt());
}

TEST(RateLimitTest, APauseIsCreditedForAQuarterOfASecondAtMost) {
  RateLimit limit(1'000'000);
  std::this_thread::sleep_for(600ms);
  const auto before = Clock::now();
  limit.take(100'000);  // 0.1 s of bytes, within the credit: no sleep
  EXPECT_LT(secondsSince(before, Clock::now()), 0.05);
  // The credit was 0.25 s, not the 0.6 s of the pause: after 0.1 s of bytes
  // the schedule stands 0.15 s before now.
  EXPECT_NEAR(secondsSince(limit.paidAt(), before), 0.15, 0.03);
}

TEST(RateLimitTest, ThreadsShareOneRate) {
  RateLimit limit(4'000'000);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        limit.take(10'000);  // 4 threads × 100 KB = 400 KB: 0.1 s at 4 MB/s
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_NEAR(secondsSince(start, limit.paidAt()), 0.1, 0.02);
  EXPECT_GE(Clock::now(), limit.paidAt());
}

TEST(RateLimitTest, AStopRequestEndsTheSleep) {
  std::atomic<bool> stop = false;
  RateLimit limit(1'000, [&] { return stop.load(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  const auto before = Clock::now();
  limit.take(10'000);  // ten seconds of bytes
  const double slept = secondsSince(before, Clock::now());
  stopper.join();
  EXPECT_GE(slept, 0.09);
  EXPECT_LT(slept, 2.0);
}

TEST(RateLimitTest, RefusesARateThatIsNoPositiveNumber) {
  for (const double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(RateLimit{rate}, std::invalid_argument) << rate;
  }
}

}  // namespace
}  // namespace larkferry
