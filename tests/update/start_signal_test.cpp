// The signal the update task waits for at start: given once, waited for with a bound.
#include "update/start_signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ervo::update {
namespace {

using std::chrono::milliseconds;

TEST(StartSignal, NotGivenTheWaitEndsAtItsBound) {
  StartSignal signal;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal.wait_for(milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(20));
}

TEST(StartSignal, GivenBeforeOrWhileWaiting) {
  StartSignal before;
  before.give();
  before.give();
  EXPECT_TRUE(before.wait_for(std::chrono::hours(1)));

  StartSignal meanwhile;
  std::thread giver([&meanwhile] { meanwhile.give(); });
  // Ends when the other thread gives it, long before the bound.
  EXPECT_TRUE(meanwhile.wait_for(std::chrono::hours(1)));
  giver.join();
}

}  // namespace
}  // namespace ervo::update
