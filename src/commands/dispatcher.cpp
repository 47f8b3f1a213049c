#include "commands/dispatcher.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace ervo::commands {
namespace {

using framework::PageCall;
using nlohmann::json;

// Byte for byte: no case folding, trimming or normalisation.
const CommandRow* find_command(const CommandTable& table, std::string_view name) {
  // The result points into `table`, so it is valid only while the table is unchanged. If two rows
  // share a name, the first wins.
  for (const CommandRow& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string shortest_float_text(double value) {
  std::array<char, 64> buffer{};
  // Without a precision, to_chars gives the shortest digits that read back as the same double, so
  // 0.1 stays "0.1". It writes no terminating zero, hence the string is built up to `end`.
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
    // The JSON library keeps non-negative parsed integers as unsigned. Reading them as such
    // preserves values above the signed range, such as 18446744073709551615.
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
                                                                const CommandRow& command) {
  // This has to come first: std::get<json> below throws when the variant holds a raw body.
  if (std::holds_alternative<framework::RawBody>(arguments)) {
    return std::unexpected(join({"command ", command.name, " expected a value for key ", command.argument_key,
                                 " but the IPC call used a bytes payload"}));
  }
  const json& value = std::get<json>(arguments);
  // An array, a string or null as the whole payload counts as a missing key. A key that is present
  // with the value null passes this step and fails the next one, with "invalid type: null,
  // expected a string".
  const auto found = value.is_object() ? value.find(command.argument_key) : value.end();
  if (!value.is_object() || found == value.end()) {
    return std::unexpected(join({"command ", command.name, " missing required key ", command.argument_key}));
  }
  if (!found->is_string()) {
    return std::unexpected(join({"invalid type: ", describe_value(*found), ", expected a string"}));
  }
  return found->get<std::string>();
}

}  // namespace

bool dispatch_command(const CommandTable& table, PageCall call, const framework::AppHandle& app) {
  const CommandRow* row = find_command(table, call.command);
  if (row == nullptr) return false;
  const CommandContext context{call.window_label, app};
  if (row->argument_key.empty()) {
    call.responder.respond(row->handler(context, {}));
    return true;
  }
  auto argument = extract_string_argument(call.arguments, *row);
  if (!argument) {
    call.responder.respond(std::unexpected(
        join({"invalid args `", row->argument_key, "` for command `", row->name, "`: ", argument.error()})));
    return true;
  }
  call.responder.respond(row->handler(context, *argument));
  return true;
}

framework::AppCommandHandler command_dispatcher(CommandTable table) {
  return [table = std::move(table)](PageCall call, const framework::AppHandle& app) {
    return dispatch_command(table, std::move(call), app);
  };
}

}  // namespace ervo::commands
