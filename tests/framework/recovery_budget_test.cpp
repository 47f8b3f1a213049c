// How soon a webview is brought back after its engine ended, and the lines that say so.
#include "framework/recovery_budget.hpp"

#include <gtest/gtest.h>

#include "framework/shell_pages.hpp"

namespace ervo::framework {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const auto kStart = RecoveryBudget::Clock::time_point{} + seconds(1000);

TEST(RecoveryBudget, ThreeAtOnceThenWaitsThatDoubleUpToTheLongest) {
  RecoveryBudget budget(RecoveryBackoff{seconds(4), seconds(30)});
  struct Case {
    seconds at;
    seconds delay;
  };
  // Each end comes right after the page was brought back: the engine keeps ending.
  for (const Case& c :
       {Case{seconds(0), seconds(0)}, Case{seconds(1), seconds(0)}, Case{seconds(2), seconds(0)},
        Case{seconds(3), seconds(4)}, Case{seconds(8), seconds(8)}, Case{seconds(17), seconds(16)},
        Case{seconds(34), seconds(30)}, Case{seconds(65), seconds(30)}, Case{seconds(96), seconds(30)}}) {
    EXPECT_EQ(budget.delay_for_end(kStart + c.at), c.delay) << c.at.count();
  }
}

TEST(RecoveryBudget, AWebviewThatStaysUpForAPeriodStartsOver) {
  RecoveryBudget budget(RecoveryBackoff{seconds(4), seconds(300)});
  for (int end = 0; end < 3; ++end) EXPECT_EQ(budget.delay_for_end(kStart + seconds(end)), seconds(0));
  EXPECT_EQ(budget.delay_for_end(kStart + seconds(3)), seconds(4));  // brought back at 7 s
  // Up for 59 s after that recovery: still the same trouble, the wait doubles.
  EXPECT_EQ(budget.delay_for_end(kStart + seconds(66)), seconds(8));  // brought back at 74 s
  // Up for a whole period: recovered at once again, as at the start.
  for (int end = 0; end < 3; ++end) {
    EXPECT_EQ(budget.delay_for_end(kStart + seconds(134 + end)), seconds(0)) << end;
  }
  EXPECT_EQ(budget.delay_for_end(kStart + seconds(137)), seconds(4));
}

TEST(RecoveryBudget, EndsSpreadOverMoreThanAPeriodAreAllRecoveredAtOnce) {
  RecoveryBudget budget;
  for (int end = 0; end < 10; ++end) {
    EXPECT_EQ(budget.delay_for_end(kStart + seconds(25 * end)), seconds(0)) << end;
  }
}

TEST(RecoveryBudget, AnEngineThatNeverStopsEndingWaitsAtMostTheLongestEachTime) {
  RecoveryBudget budget;  // the shipped waits: 4 seconds doubling to 5 minutes
  auto now = kStart;
  RecoveryBudget::Clock::duration delay{};
  int recoveries_in_an_hour = 0;
  for (; now < kStart + std::chrono::hours(1); now += delay + milliseconds(1)) {
    delay = budget.delay_for_end(now);
    ++recoveries_in_an_hour;
  }
  EXPECT_EQ(delay, std::chrono::minutes(5));
  // 3 at once, 4 s to 256 s (7 waits, 508 s), then every 5 minutes: 3 + 7 + 11.
  EXPECT_EQ(recoveries_in_an_hour, 21);
}

TEST(RecoveryBudget, TheTestSettingNamesBothWaitsInMilliseconds) {
  const auto backoff = parse_recovery_backoff("200,800");
  ASSERT_TRUE(backoff.has_value());
  EXPECT_EQ(backoff->first, milliseconds(200));
  EXPECT_EQ(backoff->longest, milliseconds(800));
  for (const char* text : {"", "200", "200,", ",800", "0,800", "800,200", "-1,5", "2 ,5", "1,99999999999999999999",
                           "1,3600001", "1,2,3", "a,b"}) {
    EXPECT_FALSE(parse_recovery_backoff(text).has_value()) << text;
  }
}

TEST(RecoveryBudget, TheLinesSayWhatEndedAndWhenTheNextLoadComes) {
  EXPECT_EQ(recovery_line(EngineEnd::page_process, "crashed", seconds(0)),
            "webview: the page's process ended (crashed); loading the page again");
  EXPECT_EQ(recovery_line(EngineEnd::browser_process, "", seconds(0)),
            "webview: the browser process ended; making the webview again");
  EXPECT_EQ(recovery_line(EngineEnd::page_process, "crashed", seconds(8)),
            "webview: the page's process ended (crashed) again within 60 seconds of its last recovery; "
            "loading the page again in 8 seconds");
  EXPECT_EQ(recovery_line(EngineEnd::browser_process, "out of memory", seconds(1)),
            "webview: the browser process ended (out of memory) again within 60 seconds of its last recovery; "
            "making the webview again in 1 second");
  EXPECT_EQ(recovery_line(EngineEnd::page_process, "", milliseconds(250)),
            "webview: the page's process ended again within 60 seconds of its last recovery; "
            "loading the page again in 250 ms");
}

TEST(ShellPages, TheFailurePageShowsItsMessageEscaped) {
  const std::string page = failure_page("<script>alert(1)</script> & \"more\"");
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace ervo::framework
