// A signal given once, that one thread waits for with a bound: the update task waits for the first page load.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ervo::update {

class StartSignal {
 public:
  // Gives the signal; later calls change nothing. Any thread.
  void give() {
    {
      const std::scoped_lock lock(mutex_);
      given_ = true;
    }
    changed_.notify_all();
  }

  // Returns once the signal was given (true) or `bound` has passed (false). Any thread but the one that gives it.
  bool wait_for(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return given_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool given_ = false;
};

}  // namespace ervo::update
