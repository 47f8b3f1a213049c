// The update line stays one line of valid UTF-8 whatever a server put into the message, and no failure of the task
// escapes it.
#include "update/update_line.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/printable.hpp"

namespace ervo::update {
namespace {

TEST(UpdateLine, OneLineOfValidUtf8) {
  struct Case {
    std::string message;
    std::string line;
  };
  // The NUL case passes its length, 3 + 1 + 4 = 8, because a plain literal would end at the NUL.
  // The separator literal is split before "and" since the "a" would otherwise be read as a further
  // hex digit of \xa8. Each invalid byte becomes one U+FFFD, so \xff\xfe gives two. Backslashes
  // and quotes stay unescaped.
  const std::vector<Case> cases = {
      {"plain text", "[update] plain text"},
      {"", "[update] "},
      {"key `win\ndows` not found", "[update] key `win\\ndows` not found"},
      {"a\r\nb\tc", "[update] a\\r\\nb\\tc"},
      {std::string("nul\0byte", 8), "[update] nul\\u{00}byte"},
      {"esc\x1b[2Jclear\x7f", "[update] esc\\u{1B}[2Jclear\\u{7F}"},
      {"next\xc2\x85line", "[update] next\\u{85}line"},
      {"sep\xe2\x80\xa8"
       "and\xe2\x80\xa9",
       "[update] sep\\u{2028}and\\u{2029}"},
      {"bad \xff\xfe utf-8 \xc3", "[update] bad \xef\xbf\xbd\xef\xbf\xbd utf-8 \xef\xbf\xbd"},
      {"overlong \xc0\xaf", "[update] overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"kept: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\ \"",
       "[update] kept: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\ \""},
  };
  for (const Case& c : cases) {
    // The message may hold control characters and invalid UTF-8, so it is made printable before it
    // goes into the trace.
    SCOPED_TRACE(testing::printable(c.message));
    const std::string line = update_line(c.message);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(text::is_valid_utf8(line));
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(RunContained, FailuresOfTheTaskBecomeItsError) {
  struct Case {
    const char* name;
    std::function<Status()> task;
    std::optional<std::string> message;  // nothing: success
  };
  // The throwing lambdas name their return type because it would otherwise be deduced as void and
  // not fit the task type. bad_alloc has a fixed message of its own instead of its what() text,
  // and the thrown 42 covers values that are not a std::exception.
  const std::vector<Case> cases = {
      {"success", [] { return Status{}; }, std::nullopt},
      {"error value", [] { return Status(fail("refused")); }, "refused"},
      {"exception", []() -> Status { throw std::runtime_error("boom"); }, "boom"},
      {"allocation failure", []() -> Status { throw std::bad_alloc(); }, "out of memory"},
      {"anything else", []() -> Status { throw 42; }, "the update task failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status result = run_contained(c.task);
    if (!c.message) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.message);
    }
  }
}

}  // namespace
}  // namespace ervo::update
