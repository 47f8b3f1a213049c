/*
 * Passes lines from the pushing threads to one writer thread, which calls the output functions
 * without holding the lock. The mutex guards the queue, its byte count, the drop count and both
 * flags. One condition variable serves both directions: it wakes the writer for work or stopping,
 * and drainers when a line is done.
 */
#include "core/trace_writer.hpp"

#include <atomic>
#include <utility>

#include "core/stdio_lines.hpp"

namespace ervo::trace {

// The thread member is declared last, so everything run() uses exists before the thread starts.
LineQueue::LineQueue(QueueSetup setup) : setup_(std::move(setup)), writer_([this] { run(); }) {}

LineQueue::~LineQueue() {
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void LineQueue::push(std::string line) {
  {
    const std::lock_guard guard(lock_);
    const std::size_t cost = line.size() + kEntryCost;
    const bool empty = queue_.empty() && !writing_;
    // An oversized line can put the count above the bound; without the min, the unsigned
    // subtraction would wrap and let everything in. With bound 100 and 164 queued, the room is 0.
    if (!empty && cost > setup_.max_queued_bytes - std::min(queued_bytes_, setup_.max_queued_bytes)) {
      ++dropped_;
      return;
    }
    queue_.push_back(Entry{std::move(line), std::exchange(dropped_, 0)});
    queued_bytes_ += cost;
  }
  changed_.notify_all();
}

bool LineQueue::drain(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [this] { return queue_.empty() && !writing_; });
}

void LineQueue::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking, so that drain() does not take an empty queue for finished work.
    writing_ = true;
    guard.unlock();
    if (entry.dropped_before > 0 && setup_.tell_dropped) setup_.tell_dropped(entry.dropped_before);
    setup_.write_line(entry.line);
    // Taken before the entry is cleared, and must match the cost that push() added.
    const std::size_t cost = entry.line.size() + kEntryCost;
    entry = {};  // its memory goes before the queue makes room for more
    guard.lock();
    queued_bytes_ -= cost;
    writing_ = false;
    changed_.notify_all();
  }
}

namespace {

std::atomic<LineQueue*> g_stdout_queue{nullptr};

LineQueue& stdout_queue() {
  // Never destroyed: threads may still write while the process exits, which ends the writer with it.
  static LineQueue* const queue = [] {
    auto* made = new LineQueue(QueueSetup{
        .write_line = [](std::string_view line) { stdio::write_stdout_line(line); },
        .tell_dropped =
            [](std::size_t dropped) {
              stdio::write_stderr_line("trace: " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") +
                                       " dropped: standard output was not read and the queue was full");
            },
    });
    g_stdout_queue.store(made);
    return made;
  }();
  return *queue;
}

}  // namespace

void write_stdout_line(std::string text) { stdout_queue().push(std::move(text)); }

void drain_stdout(std::chrono::milliseconds limit) {
  // Null until the first trace line, so draining never starts a writer thread.
  if (LineQueue* queue = g_stdout_queue.load()) queue->drain(limit);
}

}  // namespace ervo::trace
