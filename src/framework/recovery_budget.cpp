#include "framework/recovery_budget.hpp"

#include <algorithm>
#include <charconv>

namespace ervo::framework {

RecoveryBudget::RecoveryBudget(RecoveryBackoff backoff) : backoff_(backoff) {}

RecoveryBudget::Clock::duration RecoveryBudget::delay_for_end(Clock::time_point now) {
  if (last_recovery_ && now - *last_recovery_ >= kRecoveryPeriod) delayed_in_a_row_ = 0;
  while (!recent_.empty() && now - recent_.front() >= kRecoveryPeriod) recent_.pop_front();
  if (delayed_in_a_row_ == 0 && recent_.size() < static_cast<std::size_t>(kMaxRecoveries)) {
    recent_.push_back(now);
    last_recovery_ = now;
    return Clock::duration::zero();
  }
  // Doubled step by step, so that no shift overflows however long the engine keeps ending.
  std::chrono::milliseconds delay = backoff_.first;
  for (std::size_t step = 0; step < delayed_in_a_row_ && delay < backoff_.longest; ++step) delay *= 2;
  delay = std::min(delay, backoff_.longest);
  if (delay < backoff_.longest) ++delayed_in_a_row_;
  last_recovery_ = now + delay;
  return delay;
}

std::optional<RecoveryBackoff> parse_recovery_backoff(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto whole_number = [](std::string_view digits) -> std::optional<long long> {
    long long value = 0;
    const char* const begin = digits.data();
    const char* const end = begin + digits.size();
    const auto [at, error] = std::from_chars(begin, end, value);
    // At most an hour: the backends hand the wait to 32-bit millisecond timers.
    if (digits.empty() || error != std::errc{} || at != end || value < 1 || value > 3'600'000) return std::nullopt;
    return value;
  };
  const auto first = whole_number(text.substr(0, comma));
  const auto longest = whole_number(text.substr(comma + 1));
  if (!first || !longest || *first > *longest) return std::nullopt;
  return RecoveryBackoff{std::chrono::milliseconds(*first), std::chrono::milliseconds(*longest)};
}

namespace {

// "4 seconds", "1 second", or milliseconds for a wait that is not whole seconds (test settings).
std::string wait_text(RecoveryBudget::Clock::duration delay) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  const auto seconds = ms / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

std::string recovery_line(EngineEnd what, std::string_view reason, RecoveryBudget::Clock::duration delay) {
  std::string line =
      what == EngineEnd::page_process ? "webview: the page's process ended" : "webview: the browser process ended";
  if (!reason.empty()) line += " (" + std::string(reason) + ")";
  const char* const action = what == EngineEnd::page_process ? "loading the page again" : "making the webview again";
  if (delay <= RecoveryBudget::Clock::duration::zero()) return line + "; " + action;
  // A wait comes only after an end within kRecoveryPeriod of the latest recovery, with the budget spent.
  return line + " again within " + std::to_string(kRecoveryPeriod.count()) + " seconds of its last recovery; " +
         action + " in " + wait_text(delay);
}

}  // namespace ervo::framework
