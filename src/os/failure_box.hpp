// A start failure shown to a user who cannot see standard error: a windowed program started from Explorer or a
// shortcut has no standard error at all, so its report would reach nobody.
#pragma once

#include <string_view>

namespace ervo::os {

// Whether what the process writes to standard error can reach anyone. Windows: false when the process has no
// standard error handle, or one that is no file, pipe or console. Linux: always true (a closed descriptor 2 was
// given /dev/null on purpose, and a desktop start's standard error goes to the session's log). Any thread.
bool standard_error_is_seen();

// Shows `text` in a modal message box titled `title` with an OK button and returns once the user closed it.
// Windows only; does nothing elsewhere. Any thread (the box has no owner window).
void show_failure_box(std::string_view title, std::string_view text);

}  // namespace ervo::os
