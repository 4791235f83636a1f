#include "core/ticker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksUntilStoppedAndStopsOnce) {
  std::atomic<int> ticks = 0;
  Ticker t(10ms, [&] { ++ticks; });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(t.stop());
  const int seen = ticks.load();
  EXPECT_GE(seen, 3);
  EXPECT_LE(seen, 21);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), seen);  // nothing after stop
  EXPECT_FALSE(t.stop());

  // Stopping ends the wait at once, not at the next tick.
  Ticker slow(1h, [] {});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace qv
