// The command dispatcher: the application's command handler for the two commands that the studio page may call,
// `bench_report` and `open_external`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/bridge/page_call.hpp"

namespace ervo::commands {

// What the two commands do. The dispatcher itself only matches names and extracts arguments.
struct CommandBodies {
  // Writes the report line of `bench_report` with the page's text.
  std::function<void(std::string_view data)> write_report_line;
  // The login page opener behind `open_external`.
  std::function<framework::CommandResult(std::string_view url)> open_external;
};

// The shell's bodies: the "[bench] " report line on standard output, and the login page opener for `site_origin`
// (scheme and host, e.g. "https://studio.example") with the platform's browser hand-off.
CommandBodies shell_command_bodies(std::string site_origin);

// Dispatches one page call: returns false, without answering, for a name that is not one of the two commands;
// otherwise answers the call (success, or failure with the argument error or the body's message) and returns true.
// Runs the body to completion before it returns. UI thread.
bool dispatch_command(const CommandBodies& bodies, framework::PageCall call);

// The command handler to register with the application builder: dispatch_command() over shell_command_bodies().
framework::CommandHandler command_dispatcher(std::string site_origin);

}  // namespace ervo::commands
