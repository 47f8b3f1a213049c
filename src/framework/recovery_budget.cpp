/*
 * Limits recoveries with a sliding window of timestamps, oldest first, and words the message for
 * either outcome.
 */
#include "framework/recovery_budget.hpp"

namespace ervo::framework {

// Expects times that do not go backwards. A recovery exactly kRecoveryPeriod old no longer counts.
bool RecoveryBudget::try_spend(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kRecoveryPeriod) recent_.pop_front();
  // A refused attempt is not recorded, so it does not lengthen the wait.
  if (recent_.size() >= static_cast<std::size_t>(kMaxRecoveries)) return false;
  recent_.push_back(now);
  return true;
}

std::string recovery_line(EngineEnd what, std::string_view reason, bool recovered) {
  std::string line =
      what == EngineEnd::page_process ? "webview: the page's process ended" : "webview: the browser process ended";
  if (!reason.empty()) line += " (" + std::string(reason) + ")";
  if (!recovered) {
    return line + ", the " + std::to_string(kMaxRecoveries + 1) + "th end within " +
           std::to_string(kRecoveryPeriod.count()) + " seconds; left as it is";
  }
  return line + (what == EngineEnd::page_process ? "; loading the page again" : "; making the webview again");
}

}  // namespace ervo::framework
