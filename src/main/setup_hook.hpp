// The setup hook: starts the update task, chooses the start URL, writes the launch line and builds the window
// `main`.
#pragma once

#include <optional>
#include <string>

#include "core/start_instant.hpp"
#include "framework/application.hpp"

namespace ervo::shell {

// The start URL text: ERVO_STUDIO_URL exactly as set when it is valid UTF-8 (not trimmed, not checked for being
// empty), otherwise `default_url`. Any thread.
std::string choose_start_url(const char* environment_value, const std::string& default_url);

// The hook to register with the application builder; it owns `start` and hands a copy to the page-load hook.
framework::SetupHook make_setup_hook(Instant start);

}  // namespace ervo::shell
