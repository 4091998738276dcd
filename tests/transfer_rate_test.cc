// SPDX-License-Identifier: GPL-3.0-or-later
// The rate and time left of the item in hand, from its progress reports: the
// window it is measured over, and what starts the measure again.

#include "records/transfer_rate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace larkferry {
namespace {

using namespace std::chrono_literals;
using Clock = TransferRate::Clock;

TransferProgress at(std::int64_t done, TransferStage stage = TransferStage::copying,
                    const std::string& item = "big.iso") {
  return TransferProgress{item, done, 100'000'000, stage};
}

TEST(TransferRateTest, NothingIsToldBeforeASecondOfReports) {
  TransferRate rate;
  const Clock::time_point start{};
  EXPECT_EQ(rate.bytesPerSecond(), std::nullopt);
  rate.update(at(0), start);
  rate.update(at(5'000'000), start + 500ms);
  EXPECT_EQ(rate.bytesPerSecond(), std::nullopt);
  EXPECT_EQ(rate.secondsLeft(), std::nullopt);
  rate.update(at(10'000'000), start + 1s);
  EXPECT_DOUBLE_EQ(*rate.bytesPerSecond(), 10'000'000);
  EXPECT_DOUBLE_EQ(*rate.secondsLeft(), 9);
}

TEST(TransferRateTest, TheRateIsThatOfTheLastFewSeconds) {
  TransferRate rate;
  const Clock::time_point start{};
  // 5 MB/s for 10 s, then 2 MB/s for 6 s: only the slow part counts.
  for (int second = 0; second <= 10; ++second) {
    rate.update(at(second * 5'000'000LL), start + std::chrono::seconds(second));
  }
  for (int second = 1; second <= 6; ++second) {
    rate.update(at(50'000'000LL + second * 2'000'000LL), start + std::chrono::seconds(10 + second));
  }
  EXPECT_DOUBLE_EQ(*rate.bytesPerSecond(), 2'000'000);
  EXPECT_DOUBLE_EQ(*rate.secondsLeft(), 19);  // 38 MB left
  rate.update(at(100'000'000), start + 17s);
  EXPECT_EQ(*rate.secondsLeft(), 0);
}

TEST(TransferRateTest, AnotherStageOrItemStartsAgain) {
  const Clock::time_point start{};
  for (const TransferProgress& next :
       {at(0, TransferStage::verifying), at(0, TransferStage::copying, "other.iso"), at(1'000)}) {
    TransferRate rate;
    rate.update(at(0), start);
    rate.update(at(20'000'000), start + 2s);
    ASSERT_TRUE(rate.bytesPerSecond());
    rate.update(next, start + 3s);
    EXPECT_EQ(rate.bytesPerSecond(), std::nullopt) << next.item;
  }
}

TEST(TransferRateTest, RatesAreShownInTheUnitsOfSizes) {
  EXPECT_EQ(formatRate(20'100'000), "20.1 MB/s");
  EXPECT_EQ(formatRate(999), "999 bytes/s");
}

}  // namespace
}  // namespace larkferry
