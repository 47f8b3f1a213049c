/*
 * Ties each command name to its argument key, its permitted callers and its handler, and derives
 * the access list from the same rows, so the two cannot drift apart.
 */
#include "commands/command_table.hpp"

#include <string>

#include "commands/bench_trace.hpp"
#include "commands/login_opener.hpp"

namespace ervo::commands {
namespace {

using config::Callers;

framework::CommandResult report_to_bench(const CommandContext& /*context*/, std::string_view data) {
  write_report_line(data);
  // An empty result is a success holding null, not an error.
  return {};
}

CommandBody open_login_page_of(std::string_view site_origin) {
  // The prefix is worked out once, when the table is built, and reused by each call.
  return [prefix = login_page_prefix(site_origin)](const CommandContext& /*context*/, std::string_view url) {
    return open_login_page(prefix, url, launch_default_browser);
  };
}

}  // namespace

CommandTable shell_commands(std::string_view site_origin) {
  return {
      {"bench_report", "data", Callers::both, report_to_bench},
      {"open_external", "url", Callers::both, open_login_page_of(site_origin)},
  };
}

std::vector<config::CommandAccess> command_access(const CommandTable& table) {
  std::vector<config::CommandAccess> access;
  for (const CommandRow& row : table) access.push_back({std::string(row.name), row.callers});
  return access;
}

}  // namespace ervo::commands
