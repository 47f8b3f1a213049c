// How soon a window's webview is brought back after its engine ended. The first kMaxRecoveries ends within
// kRecoveryPeriod are recovered at once; an engine that keeps ending after that (a broken runtime, a page that
// exhausts memory at once) is brought back after a wait that doubles with each further end, up to a longest wait.
// So the window is never dead for good, and a page that keeps killing its process costs a bounded share of the
// machine; no page of the shell's own takes the studio's place. Portable; each backend keeps one budget per window.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace ervo::framework {

inline constexpr int kMaxRecoveries = 3;
inline constexpr std::chrono::seconds kRecoveryPeriod{60};

// The waits once the budget is spent: `first`, then twice as long for each further end, never above `longest`.
struct RecoveryBackoff {
  std::chrono::milliseconds first{std::chrono::seconds(4)};
  std::chrono::milliseconds longest{std::chrono::minutes(5)};
};

class RecoveryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecoveryBudget(RecoveryBackoff backoff = {});

  // How long to wait, from `now`, before the next recovery of an end at `now`: zero while the budget lasts. The
  // recoveries of the last kRecoveryPeriod count, older ones are forgotten, so memory stays bounded; once the
  // webview stayed up for a whole kRecoveryPeriod after it was last brought back, the waits start over. UI thread.
  Clock::duration delay_for_end(Clock::time_point now);

 private:
  RecoveryBackoff backoff_;
  std::deque<Clock::time_point> recent_;            // the immediate recoveries of the last kRecoveryPeriod
  std::size_t delayed_in_a_row_ = 0;                // how many waits since the webview last stayed up
  std::optional<Clock::time_point> last_recovery_;  // when the latest recovery happened or is due
};

// A test-only setting, "FIRST_MS,LONGEST_MS" (whole milliseconds, 1 <= FIRST_MS <= LONGEST_MS <= 3600000), as the
// backoff it names; nothing for any other text. Any thread.
std::optional<RecoveryBackoff> parse_recovery_backoff(std::string_view text);

// Which of the engine's processes ended.
enum class EngineEnd {
  page_process,     // the page's (renderer, web) process: the page is loaded again
  browser_process,  // the whole engine (WebView2's browser process): the webview is made again
};

// The one standard-error line of an end, saying when the page is loaded (the webview made) again: at once for a
// zero `delay`, else after it. `reason` says why the process ended when the engine tells ("crashed"), else it is
// empty. Any thread.
std::string recovery_line(EngineEnd what, std::string_view reason, RecoveryBudget::Clock::duration delay);

}  // namespace ervo::framework
