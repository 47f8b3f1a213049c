// The command dispatcher: the application's command handler for the commands of a command table
// (commands/command_table.hpp).
#pragma once

#include "bridge/page_call.hpp"
#include "commands/command_table.hpp"
#include "framework/application.hpp"

namespace ervo::commands {

// Dispatches one page call: returns false, without answering, for a name that is no row of `table`; otherwise
// answers the call (the handler's value, or failure with the argument error or the handler's message) and returns
// true. A row without an argument key reads no argument. Runs the handler to completion before it returns. UI
// thread.
bool dispatch_command(const CommandTable& table, framework::PageCall call, const framework::AppHandle& app);

// The command handler to register with the application builder: dispatch_command() over `table`.
framework::AppCommandHandler command_dispatcher(CommandTable table);

}  // namespace ervo::commands
