// The application's shared asynchronous runtime: background workers for detached tasks.
//
// The first spawn creates the runtime and its first worker thread. A task runs on an idle worker; when every worker
// is busy (for instance blocked in a network call) a further worker is started, so one slow task never holds up
// another. Tasks are detached: nobody joins them, and the process may end while one is still running, so a task must
// not rely on running to completion or on destructors of objects outside itself.
#pragma once

#include <functional>

namespace ervo::framework {

using Task = std::move_only_function<void()>;

// Queues `task` on the shared runtime and returns at once. Any thread. The task runs on a runtime worker thread
// (never the UI thread). A task that throws ends the process (std::terminate): tasks report errors as values.
void spawn(Task task);

}  // namespace ervo::framework
