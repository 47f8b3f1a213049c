// The shared runtime: tasks run off the calling thread, and a blocked task does not hold up the next one.
#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace ervo::framework {
namespace {

TEST(Runtime, RunsTasksOnAWorkerThread) {
  std::promise<std::thread::id> ran_on;
  auto future = ran_on.get_future();
  spawn([&ran_on] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Runtime, ABlockedTaskDoesNotHoldUpTheNext) {
  // The first task waits until the second has run; with a single busy worker this would never finish.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto second_ran = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> first_saw;
  auto first_future = first_saw.get_future();
  spawn([opened, second_ran, &first_saw] {
    opened.wait();
    first_saw.set_value(second_ran->load());
  });
  spawn([gate, second_ran] {
    second_ran->store(true);
    gate->set_value();
  });
  EXPECT_TRUE(first_future.get());
}

TEST(Runtime, EveryTaskOfABurstRunsOnce) {
  constexpr int kTasks = 64;
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto all_done = std::make_shared<std::promise<void>>();
  auto future = all_done->get_future();
  for (int i = 0; i < kTasks; ++i) {
    spawn([counter, all_done] {
      if (counter->fetch_add(1) + 1 == kTasks) all_done->set_value();
    });
  }
  future.get();
  EXPECT_EQ(counter->load(), kTasks);
}

TEST(Runtime, AcceptsMoveOnlyTasks) {
  auto payload = std::make_unique<int>(41);
  std::promise<int> result;
  auto future = result.get_future();
  spawn([payload = std::move(payload), &result]() mutable { result.set_value(*payload + 1); });
  EXPECT_EQ(future.get(), 42);
}

}  // namespace
}  // namespace ervo::framework
