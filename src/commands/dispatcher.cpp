#include "commands/dispatcher.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "commands/bench_trace.hpp"
#include "commands/login_opener.hpp"

namespace ervo::commands {
namespace {

using framework::CommandResult;
using framework::PageCall;
using nlohmann::json;

constexpr std::string_view kBenchReport = "bench_report";
constexpr std::string_view kOpenExternal = "open_external";

enum class Command { bench_report, open_external };

struct CommandEntry {
  std::string_view name;
  std::string_view argument_key;
};

constexpr CommandEntry entry_of(Command command) {
  return command == Command::bench_report ? CommandEntry{kBenchReport, "data"} : CommandEntry{kOpenExternal, "url"};
}

// Length first, then byte for byte: no case folding, trimming or normalisation.
std::optional<Command> match_command(std::string_view name) {
  switch (name.size()) {
    case kBenchReport.size():
      if (name == kBenchReport) return Command::bench_report;
      break;
    case kOpenExternal.size():
      if (name == kOpenExternal) return Command::open_external;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string shortest_float_text(double value) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (error != std::errc{}) return "NaN";
  return std::string(buffer.data(), end);
}

std::string between_grave_accents(std::string_view kind, std::string_view text) {
  std::string description(kind);
  description.append(" `").append(text).append("`");
  return description;
}

// The description of a JSON value in an "invalid type" message.
std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return between_grave_accents("boolean", value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return between_grave_accents("integer", std::to_string(value.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      return between_grave_accents("integer", std::to_string(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return between_grave_accents("floating point", shortest_float_text(value.get<double>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::string:
      return "string";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "unknown";
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

// Argument extraction, rules 3a to 3d: the first rule that applies wins. Returns the string or the inner message.
std::expected<std::string, std::string> extract_string_argument(const framework::CallArguments& arguments,
                                                                CommandEntry command) {
  if (std::holds_alternative<framework::RawBody>(arguments)) {
    return std::unexpected(join({"command ", command.name, " expected a value for key ", command.argument_key,
                                 " but the IPC call used a bytes payload"}));
  }
  const json& value = std::get<json>(arguments);
  const auto found = value.is_object() ? value.find(command.argument_key) : value.end();
  if (!value.is_object() || found == value.end()) {
    return std::unexpected(join({"command ", command.name, " missing required key ", command.argument_key}));
  }
  if (!found->is_string()) {
    return std::unexpected(join({"invalid type: ", describe_value(*found), ", expected a string"}));
  }
  return found->get<std::string>();
}

CommandResult run_command(const CommandBodies& bodies, Command command, std::string_view argument) {
  if (command == Command::bench_report) {
    bodies.write_report_line(argument);
    return {};
  }
  return bodies.open_external(argument);
}

}  // namespace

bool dispatch_command(const CommandBodies& bodies, PageCall call) {
  const std::optional<Command> command = match_command(call.command);
  if (!command) return false;
  const CommandEntry entry = entry_of(*command);
  auto argument = extract_string_argument(call.arguments, entry);
  if (!argument) {
    call.responder.respond(std::unexpected(
        join({"invalid args `", entry.argument_key, "` for command `", entry.name, "`: ", argument.error()})));
    return true;
  }
  call.responder.respond(run_command(bodies, *command, *argument));
  return true;
}

CommandBodies shell_command_bodies(std::string site_origin) {
  CommandBodies bodies;
  bodies.write_report_line = [](std::string_view data) { write_report_line(data); };
  bodies.open_external = [prefix = login_page_prefix(site_origin)](std::string_view url) {
    return open_login_page(prefix, url, launch_default_browser);
  };
  return bodies;
}

framework::CommandHandler command_dispatcher(std::string site_origin) {
  return [bodies = shell_command_bodies(std::move(site_origin))](PageCall call) {
    return dispatch_command(bodies, std::move(call));
  };
}

}  // namespace ervo::commands
