// How often a webview is brought back after its engine ended, and the lines that say so.
#include "framework/recovery_budget.hpp"

#include <gtest/gtest.h>

#include "framework/shell_pages.hpp"

namespace ervo::framework {
namespace {

using std::chrono::seconds;

TEST(RecoveryBudget, ThreeRecoveriesInAMinuteThenNoneUntilTheOldestIsAMinuteOld) {
  RecoveryBudget budget;
  const auto start = RecoveryBudget::Clock::time_point{} + seconds(1000);
  struct Case {
    seconds at;
    bool allowed;
  };
  // Refused attempts are not counted: they do not push the window on.
  for (const Case& c :
       {Case{seconds(0), true}, Case{seconds(10), true}, Case{seconds(20), true}, Case{seconds(30), false},
        Case{seconds(59), false}, Case{seconds(60), true}, Case{seconds(61), false}, Case{seconds(70), true},
        Case{seconds(80), true}, Case{seconds(81), false}, Case{seconds(500), true}}) {
    EXPECT_EQ(budget.try_spend(start + c.at), c.allowed) << c.at.count();
  }
}

TEST(RecoveryBudget, TheLinesSayWhatEndedAndWhatHappens) {
  EXPECT_EQ(recovery_line(EngineEnd::page_process, "crashed", true),
            "webview: the page's process ended (crashed); loading the page again");
  EXPECT_EQ(recovery_line(EngineEnd::browser_process, "", true),
            "webview: the browser process ended; making the webview again");
  EXPECT_EQ(recovery_line(EngineEnd::browser_process, "out of memory", false),
            "webview: the browser process ended (out of memory), the 4th end within 60 seconds; left as it is");
}

TEST(ShellPages, TheFailurePageShowsItsMessageEscaped) {
  const std::string page = failure_page("<script>alert(1)</script> & \"more\"");
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace ervo::framework
