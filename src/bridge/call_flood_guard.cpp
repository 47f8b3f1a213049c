/*
 * Keeps a budget that time refills: the check and the count both credit the elapsed time first, so
 * neither works on a stale balance.
 */
#include "bridge/call_flood_guard.hpp"

#include <algorithm>

namespace ervo::framework::bridge {

CallFloodGuard::CallFloodGuard(std::size_t burst, std::size_t refusals_per_second)
    : budget_(static_cast<double>(burst)),
      capacity_(static_cast<double>(burst)),
      per_second_(static_cast<double>(refusals_per_second)) {}

void CallFloodGuard::refill(Clock::time_point now) {
  // The budget starts full, so the first call only sets the moment from which time is credited.
  if (!refill_started_) {
    refill_started_ = true;
    last_refill_ = now;
    return;
  }
  if (now <= last_refill_) return;
  const double seconds = std::chrono::duration<double>(now - last_refill_).count();
  budget_ = std::min(capacity_, budget_ + seconds * per_second_);
  last_refill_ = now;
}

bool CallFloodGuard::lets_through(Clock::time_point now) {
  refill(now);
  // With 0.5 left and 2 refusals per second, calls are dropped for a quarter second.
  return budget_ >= 1.0;
}

void CallFloodGuard::count_refusal(Clock::time_point now) {
  refill(now);
  budget_ = std::max(0.0, budget_ - 1.0);
}

bool CallFloodGuard::take_first_drop() {
  if (dropped_before_) return false;
  dropped_before_ = true;
  return true;
}

}  // namespace ervo::framework::bridge
