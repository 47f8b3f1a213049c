// The pages the shell itself puts in a window in place of the studio: a failed navigation's message, and the page
// shown once the engine kept ending (recovery_budget.hpp). Plain HTML on the shell's dark background, no script.
#pragma once

#include <string>
#include <string_view>

namespace ervo::framework {

// What the failure page says once the engine ended too often.
inline constexpr std::string_view kEngineFailureMessage =
    "ERVO Studio cannot show the studio: its browser engine stopped several times within a minute. "
    "Close this window and start ERVO Studio again.";

// A page that shows `message`, HTML-escaped. Any thread.
std::string failure_page(std::string_view message);

}  // namespace ervo::framework
