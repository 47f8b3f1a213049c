// The flood guard of the page bridge's transports: a burst of refusals, then a steady rate; one report per flood.
#include "bridge/call_flood_guard.hpp"

#include <gtest/gtest.h>

namespace {

using ervo::framework::bridge::CallFloodGuard;
using namespace std::chrono_literals;

// Refuses every call that is let through, as a page flooding refused calls would get; returns how many were.
int refused_calls_let_through(CallFloodGuard& guard, CallFloodGuard::Clock::time_point start,
                              std::chrono::milliseconds spacing, int calls) {
  int let_through = 0;
  for (int i = 0; i < calls; ++i) {
    const auto now = start + i * spacing;
    if (!guard.lets_through(now)) continue;
    ++let_through;
    guard.count_refusal(now);
  }
  return let_through;
}

TEST(CallFloodGuard, LetsABurstThroughThenTheSteadyRate) {
  CallFloodGuard guard(16, 4);
  const auto start = CallFloodGuard::Clock::time_point{} + 1h;
  // 100,000 refused calls at once: the burst only.
  EXPECT_EQ(refused_calls_let_through(guard, start, 0ms, 100'000), 16);
  // Then one a millisecond for ten seconds, a second later: what the eleven seconds refilled, four a second.
  const int in_ten_seconds = refused_calls_let_through(guard, start + 1s, 1ms, 10'000);
  EXPECT_GE(in_ten_seconds, 42);
  EXPECT_LE(in_ten_seconds, 44);
}

TEST(CallFloodGuard, AdmittedCallsCostNothingAndAQuietPageIsLetThroughAgain) {
  CallFloodGuard guard(16, 4);
  const auto start = CallFloodGuard::Clock::time_point{} + 1h;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(guard.lets_through(start));  // nothing refused: nothing counted
  refused_calls_let_through(guard, start, 0ms, 1000);
  EXPECT_FALSE(guard.lets_through(start + 1ms));
  EXPECT_TRUE(guard.lets_through(start + 4s));
  EXPECT_EQ(refused_calls_let_through(guard, start + 1h, 0ms, 1000), 16) << "the budget refills to the burst only";
}

TEST(CallFloodGuard, ReportsTheFirstDropOnly) {
  CallFloodGuard guard(1, 1);
  EXPECT_TRUE(guard.take_first_drop());
  EXPECT_FALSE(guard.take_first_drop());
  EXPECT_FALSE(guard.take_first_drop());
}

}  // namespace
