// Bounds what a page that keeps making refused calls costs the UI thread. Refused calls draw on a budget that
// refills at a steady rate; while it is spent, every call of that page is dropped unanswered before the gate looks
// at it (its payload is never read), as calls without a key are. Portable; the backends keep one per webview.
//
// Use (UI thread, one guard per webview):
//   if (!guard.lets_through(now)) { if (guard.take_first_drop()) write one line; drop the call; }
//   else if (!bridge.handle_call(...)) guard.count_refusal(now);
#pragma once

#include <chrono>
#include <cstddef>

namespace ervo::framework::bridge {

class CallFloodGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Up to `burst` refusals at once, then `refusals_per_second` on average.
  CallFloodGuard(std::size_t burst, std::size_t refusals_per_second);

  // Whether a call arriving at `now` is looked at; false while the budget is spent.
  bool lets_through(Clock::time_point now);

  // Records that a call looked at was refused.
  void count_refusal(Clock::time_point now);

  // True exactly once in the guard's life: for the first call that is dropped, so that the flood is reported with
  // one line however long it lasts.
  bool take_first_drop();

 private:
  void refill(Clock::time_point now);

  double budget_;
  double capacity_;
  double per_second_;
  Clock::time_point last_refill_{};
  bool refill_started_ = false;
  bool dropped_before_ = false;
};

}  // namespace ervo::framework::bridge
