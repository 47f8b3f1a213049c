// The line writers of the Windows build in a real child process: whole lines under concurrency, line feeds kept as
// one byte on a pipe, an absent standard output, a reader that went away.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "support/child_process.hpp"

namespace {

using ervo::testing::OutputMode;
using ervo::testing::run_child;

ervo::testing::ChildOutcome run_probe(const std::wstring& arguments, OutputMode mode) {
  const std::wstring probe = (ervo::testing::test_program_folder() / ERVO_STDIO_PROBE).wstring();
  return run_child(probe, L"\"" + probe + L"\" " + arguments, mode);
}

TEST(StandardStreams, TraceLinesThroughAPipeAreByteExact) {
  const auto outcome = run_probe(L"exact", OutputMode::pipe);
  ASSERT_EQ(outcome.exit_code, 0u);
  // No carriage return is added before a line feed, and the text's own bytes pass unchanged.
  EXPECT_EQ(outcome.out, "[bench] {\"phase\":\"launch\",\"url\":\"caf\xc3\xa9\"}\na\rb\nc\n");
}

TEST(StandardStreams, LinesFromManyThreadsNeverInterleave) {
  const int threads = 8;
  const int lines = 300;
  const auto outcome = run_probe(L"threads 8 300", OutputMode::pipe);
  ASSERT_EQ(outcome.exit_code, 0u);
  std::map<int, int> next_line;
  std::istringstream stream(outcome.out);
  std::string line;
  int total = 0;
  const std::regex shape(R"(t(\d+) n(\d+) ([a-z]+))");
  while (std::getline(stream, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line.substr(0, 80);
    const int t = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next_line[t]++) << "lines of one thread stay in order";
    EXPECT_EQ(match[3].length(), static_cast<std::size_t>(300 + t * 37));
    ++total;
  }
  EXPECT_EQ(total, threads * lines);
}

// A pipe in non-blocking mode whose reader is behind takes nothing for a while; every line must still arrive whole
// and in order.
TEST(StandardStreams, LinesStayWholeOnANonBlockingPipeWithASlowReader) {
  const std::size_t long_line = 1 << 20;
  const auto outcome = run_probe(L"long " + std::to_wstring(long_line), OutputMode::nonblocking_slow);
  ASSERT_EQ(outcome.exit_code, 0u);
  std::string expected(long_line, 'x');
  expected.push_back('\n');
  for (int n = 0; n < 100; ++n) expected += "after " + std::to_string(n) + "\n";
  ASSERT_EQ(outcome.out.size(), expected.size());
  EXPECT_TRUE(outcome.out == expected);
}

// A windowed program started from the desktop has no standard output; a reader may also have gone. Either way the
// program goes on and ends normally.
TEST(StandardStreams, AbsentOrBrokenOutputIsDroppedSilently) {
  for (const OutputMode mode : {OutputMode::absent, OutputMode::gone}) {
    const auto outcome = run_probe(L"flood 2000", mode);
    EXPECT_EQ(outcome.exit_code, 0u) << static_cast<int>(mode);
    EXPECT_EQ(outcome.err, "survived\n") << static_cast<int>(mode);
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
