#include "framework/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "os/threads.hpp"

namespace ervo::framework {
namespace {

class Runtime {
 public:
  void spawn(Task task) {
    bool start_worker = false;
    {
      const std::lock_guard guard(mutex_);
      queue_.push_back(std::move(task));
      if (idle_workers_ < queue_.size()) {
        start_worker = true;
        ++idle_workers_;  // counted as idle from now on, so a burst of spawns starts one worker per task
      }
    }
    if (start_worker) {
      std::thread([this] { work(); }).detach();
    } else {
      wakeup_.notify_one();
    }
  }

 private:
  void work() {
    os::name_current_thread("ervo-runtime");
    std::unique_lock lock(mutex_);
    for (;;) {
      wakeup_.wait(lock, [this] { return !queue_.empty(); });
      Task task = std::move(queue_.front());
      queue_.pop_front();
      --idle_workers_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      ++idle_workers_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Task> queue_;
  std::size_t idle_workers_ = 0;
};

Runtime& shared_runtime() {
  // Never destroyed: workers may still be running while the process exits.
  static Runtime* const runtime = new Runtime;
  return *runtime;
}

}  // namespace

void spawn(Task task) { shared_runtime().spawn(std::move(task)); }

}  // namespace ervo::framework
