// The shell's command table: one row per command that a page may call. The dispatcher looks names up in it, and the
// permission set and capabilities of config/ are built from its rows (command_access()).
//
// Adding a command is a row in shell_commands() (command_table.cpp), its handler and its tests.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "bridge/page_call.hpp"
#include "config/permissions.hpp"
#include "framework/app_handle.hpp"

namespace ervo::commands {

// What a handler knows of its call besides the argument.
struct CommandContext {
  std::string_view window_label;    // the window whose page called
  const framework::AppHandle& app;  // the running application
};

// Runs a command with its string argument (empty for a command without one) and gives the answer to the page: a
// JSON value (null when there is nothing to give) or a message. UI thread.
using CommandBody = std::function<framework::CommandResult(const CommandContext& context, std::string_view argument)>;

struct CommandRow {
  std::string_view name;          // as the page calls it, compared byte for byte
  std::string_view argument_key;  // the key of the one string argument in the call's object; empty: no argument
  config::Callers callers;        // which pages may call it
  CommandBody handler;
};

using CommandTable = std::vector<CommandRow>;

// The shell's commands with their real handlers; `site_origin` (scheme and host, e.g. "https://studio.example") is
// the site whose login page `open_external` opens. Any thread.
CommandTable shell_commands(std::string_view site_origin);

// The name and callers of every row, for config::shell_permission_registry() and config::shell_capabilities().
std::vector<config::CommandAccess> command_access(const CommandTable& table);

}  // namespace ervo::commands
