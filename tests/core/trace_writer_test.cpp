// The trace queue: lines whole and in order through a writer thread; a writer that waits on its stream holds up no
// one who pushes; a full queue drops lines and tells their count at the gap.
#include "core/trace_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ervo::trace {
namespace {

// A stream that records what reaches it, and can be stopped as a reader that stops reading stops a pipe.
class Stream {
 public:
  QueueSetup setup(std::size_t max_queued_bytes = std::size_t{64} << 20) {
    return QueueSetup{
        .write_line = [this](std::string_view line) { write(line); },
        .tell_dropped = [this](std::size_t dropped) { write("dropped " + std::to_string(dropped)); },
        .max_queued_bytes = max_queued_bytes,
    };
  }
  void stop() {
    const std::lock_guard guard(lock_);
    stopped_ = true;
  }
  void resume() {
    {
      const std::lock_guard guard(lock_);
      stopped_ = false;
    }
    changed_.notify_all();
  }
  // Waits until the writer is held up in a write.
  void wait_until_held() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return held_; });
  }
  std::vector<std::string> lines() {
    const std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  void write(std::string_view line) {
    std::unique_lock guard(lock_);
    held_ = stopped_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !stopped_; });
    held_ = false;
    lines_.emplace_back(line);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool held_ = false;
  std::vector<std::string> lines_;
};

TEST(TraceQueue, LinesFromManyThreadsArriveWholeAndInTheOrderOfEachThread) {
  Stream stream;
  LineQueue queue(stream.setup());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&queue, t] {
      for (int n = 0; n < 500; ++n) queue.push("t" + std::to_string(t) + " " + std::to_string(n));
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(queue.drain(std::chrono::seconds(60)));
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 2000U);
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    const int t = line[1] - '0';
    ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[t])) << "whole and in order";
    ++next[t];
  }
}

TEST(TraceQueue, AStoppedStreamHoldsUpOnlyTheWriterThread) {
  Stream stream;
  LineQueue queue(stream.setup());
  stream.stop();
  queue.push("first");
  stream.wait_until_held();
  // Pushing goes on while the stream stands still; a push that waited would never return here.
  const std::string big(10U << 20, 'x');
  for (int n = 0; n < 100; ++n) queue.push("line " + std::to_string(n));
  queue.push(big);
  queue.push("last");
  EXPECT_FALSE(queue.drain(std::chrono::milliseconds(50)));
  EXPECT_TRUE(stream.lines().empty());
  stream.resume();
  ASSERT_TRUE(queue.drain(std::chrono::seconds(60)));
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 103U);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines[100], "line 99");
  EXPECT_EQ(lines[101], big);
  EXPECT_EQ(lines.back(), "last");
}

TEST(TraceQueue, AFullQueueDropsLinesAndTellsTheirCountAtTheGap) {
  Stream stream;
  // Room for the line being written and five more of 100 bytes (each counts kEntryCost above its text).
  LineQueue queue(stream.setup(6 * (100 + kEntryCost)));
  stream.stop();
  queue.push(std::string(100, 'a'));
  stream.wait_until_held();
  for (int n = 0; n < 8; ++n) queue.push(std::string(99, 'b') + std::to_string(n));
  stream.resume();
  ASSERT_TRUE(queue.drain(std::chrono::seconds(60)));
  queue.push("after the gap");
  ASSERT_TRUE(queue.drain(std::chrono::seconds(60)));
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 8U);
  EXPECT_EQ(lines[0], std::string(100, 'a'));
  for (int n = 0; n < 5; ++n) EXPECT_EQ(lines[1 + n], std::string(99, 'b') + std::to_string(n));
  EXPECT_EQ(lines[6], "dropped 3");
  EXPECT_EQ(lines[7], "after the gap");
}

TEST(TraceQueue, ALineLargerThanTheBoundIsTakenOnlyWhenTheQueueIsEmpty) {
  Stream stream;
  LineQueue queue(stream.setup(1000));
  const std::string large(5000, 'L');
  queue.push(large);  // empty queue: taken
  ASSERT_TRUE(queue.drain(std::chrono::seconds(60)));
  stream.stop();
  queue.push("held");
  stream.wait_until_held();
  queue.push(large);  // something is queued: dropped
  stream.resume();
  ASSERT_TRUE(queue.drain(std::chrono::seconds(60)));
  queue.push("next");
  ASSERT_TRUE(queue.drain(std::chrono::seconds(60)));
  EXPECT_EQ(stream.lines(), (std::vector<std::string>{large, "held", "dropped 1", "next"}));
}

TEST(TraceQueue, EndingWritesWhatIsQueued) {
  Stream stream;
  {
    LineQueue queue(stream.setup());
    for (int n = 0; n < 50; ++n) queue.push(std::to_string(n));
  }
  EXPECT_EQ(stream.lines().size(), 50U);
}

}  // namespace
}  // namespace ervo::trace
