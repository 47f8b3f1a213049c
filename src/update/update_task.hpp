// The update task that the setup hook starts at every launch.
#pragma once

#include <chrono>
#include <memory>

#include "framework/app_handle.hpp"
#include "update/start_signal.hpp"

namespace ervo::update {

// How long the update task waits for the first page load at most before its helper starts: the engine's own start
// comes first on a small machine, and a page that never loads holds the update up no longer.
inline constexpr std::chrono::seconds kFirstPageWait{3};

// Spawns the task on the framework's shared runtime, detached, and returns at once; does nothing for a shell that the
// package manager updates (updated_by_package_manager). Any thread. The task gathers
// the application's values at once, then waits until `first_page` is given (the setup hook gives it when the first
// page has loaded) or kFirstPageWait has passed, and only then starts the update helper (or the linked-in flow).
void start_update_task(framework::AppHandle app, std::shared_ptr<StartSignal> first_page);

}  // namespace ervo::update
