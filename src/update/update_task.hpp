// The update task that the setup hook starts at every launch.
#pragma once

#include "framework/app_handle.hpp"

namespace ervo::update {

// Spawns the task on the framework's shared runtime, detached, and returns at once. Any thread.
void start_update_task(framework::AppHandle app);

}  // namespace ervo::update
