// Threads with a chosen stack reservation, thread names, and leaving the process at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "os/error.hpp"

namespace ervo::os {

// Gives the calling thread a name that debuggers and system tools show (at most 15 bytes are kept on Linux;
// SetThreadDescription, looked up at run time, on Windows). Failures are ignored. Any thread.
void name_current_thread(const std::string& name);

// Runs `body` on a new thread whose stack reservation is `stack_reservation` bytes (reserved, not committed, on
// Windows) and waits for it to end. Errors: the system's message when the thread cannot be created (the body has
// then not run). Any thread.
Status run_on_thread_and_wait(std::size_t stack_reservation, std::function<void()> body);

// Ends the process with `status` without running exit handlers or destructors; every other thread ends with it.
// Callers flush what they buffered first. Any thread.
[[noreturn]] void exit_process_now(int status);

}  // namespace ervo::os
