// The update line: the one line the update task writes when it fails, and the guard that keeps every failure of the
// task (an exception, an allocation failure) inside the task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::update {

// "[update] " + `message` as one line of valid UTF-8: ill-formed UTF-8 becomes U+FFFD, and control characters
// (U+0000 to U+001F, U+007F, U+0080 to U+009F, U+2028, U+2029), which a server can put into keys, addresses, entry
// names or its own messages, are written as escapes ("\n", "\r", "\t", otherwise "\u{XX}"), so that nothing splits
// or hides the line. No line feed at the end. Any thread.
std::string update_line(std::string_view message);

// Runs `task` and returns its result; an exception that escapes it becomes an error instead ("out of memory" for an
// allocation failure, else the exception's text), so that it ends only the task. Any thread (the update worker).
Status run_contained(const std::function<Status()>& task) noexcept;

}  // namespace ervo::update
