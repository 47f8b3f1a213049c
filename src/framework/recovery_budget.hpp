// How often a window's webview is brought back after its engine ended: at most kMaxRecoveries within
// kRecoveryPeriod. An engine that keeps ending (a broken runtime, a page that exhausts memory at once) is then left as
// it is instead of being caught in a reload loop; no page of the shell's own takes the studio's place. Portable; each
// backend keeps one budget per window.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace ervo::framework {

inline constexpr int kMaxRecoveries = 3;
inline constexpr std::chrono::seconds kRecoveryPeriod{60};

class RecoveryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether one more recovery may happen at `now`; if so, it is counted. The recoveries of the last kRecoveryPeriod
  // count, older ones are forgotten, so memory stays bounded. UI thread.
  bool try_spend(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

// Which of the engine's processes ended.
enum class EngineEnd {
  page_process,     // the page's (renderer, web) process: the page is loaded again
  browser_process,  // the whole engine (WebView2's browser process): the webview is made again
};

// The one standard-error line of a recovery (`recovered`) or of an end that an exhausted budget leaves alone.
// `reason` says why the process ended when the engine tells ("crashed"), else it is empty. Any thread.
std::string recovery_line(EngineEnd what, std::string_view reason, bool recovered);

}  // namespace ervo::framework
