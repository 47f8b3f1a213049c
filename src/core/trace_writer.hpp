// The trace lines' way to standard output: a queue and a writer thread of its own, so that whoever writes a trace
// line (the UI thread: page loads and page calls) never waits for the stream. A reader that stops reading, or reads
// slowly, holds up the writer thread only; the lines still go whole and in the order they were written.
//
// The queue is bounded. When a line would overfill it, the line is dropped and counted, rather than waited for:
// waiting there would hand the stalled reader back its hold on the UI thread, which is what the queue is for, while
// the lines are diagnostics that nothing in the shell depends on. The count is told once the writer reaches the
// place of the gap, in one line on standard error. A line larger than the whole bound is still taken when the queue
// is empty, so that any line its writer could hold in memory is written; memory stays at the bound plus that one
// line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ervo::trace {

// What a queue is made from: where a line goes (it may wait), where the count of a gap goes, and the bound.
struct QueueSetup {
  std::function<void(std::string_view line)> write_line;  // one whole line, without its line feed
  std::function<void(std::size_t dropped)> tell_dropped;  // before the first line after a gap
  std::size_t max_queued_bytes = std::size_t{64} << 20;   // text plus kEntryCost per line
};

// Each queued line counts this much above its text, for its bookkeeping: many empty lines stay bounded too.
inline constexpr std::size_t kEntryCost = 64;

class LineQueue {
 public:
  // Starts the writer thread.
  explicit LineQueue(QueueSetup setup);
  // Stops the writer thread once it has written what is queued (the process-wide queue is never destroyed).
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line` and returns at once; drops it (counted) when it does not fit. Any thread.
  void push(std::string line);

  // Waits until every line pushed so far is written, for at most `limit`; whether it was. Any thread but the
  // writer's.
  bool drain(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::string line;
    std::size_t dropped_before = 0;  // lines dropped just before this one
  };
  void run();

  QueueSetup setup_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;  // since the last line taken
  bool writing_ = false;     // the writer holds a line it took off the queue
  bool stopping_ = false;
  std::thread writer_;
};

// How long the process waits for its trace lines as it ends: a reader that has stopped for good must not keep a
// closed window's process alive.
inline constexpr std::chrono::seconds kExitDrainLimit{5};

// Writes `text` and a line feed to standard output through the process's one trace queue, started on first use.
// Never waits for the stream. Any thread.
void write_stdout_line(std::string text);

// Waits, for at most `limit`, until the trace lines written so far have reached standard output: before the process
// ends. Returns at once when no trace line was ever written. Any thread.
void drain_stdout(std::chrono::milliseconds limit);

}  // namespace ervo::trace
