// The update task that the setup hook starts at every launch.
#pragma once

#include "framework/app_handle.hpp"

namespace ervo::update {

// Spawns the task on the framework's shared runtime, detached, and returns at once; does nothing for a shell that the
// package manager updates (updated_by_package_manager). Any thread.
void start_update_task(framework::AppHandle app);

}  // namespace ervo::update
