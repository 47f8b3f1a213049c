#include "bridge/bridge.hpp"

#include <utility>

#include "bridge/bridge_script.hpp"
#include "bridge/permissions.hpp"
#include "core/stdio_lines.hpp"
#include "core/text.hpp"

namespace ervo::framework::bridge {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct SchemeAndHost {
  std::string_view scheme;
  std::string_view host;
};

// Splits a serialized URL as the engine reports it ("scheme://user@host:port/path...") into scheme and host. The
// engine has already parsed and normalised the address, so no further validation is needed here; an address of
// another shape has no host and so is never local.
SchemeAndHost scheme_and_host(std::string_view address) {
  SchemeAndHost parts;
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return parts;
  parts.scheme = address.substr(0, colon);
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    parts.host = authority.substr(0, authority.find(']') + 1);
  } else {
    parts.host = authority.substr(0, authority.find(':'));
  }
  return parts;
}

CallOrigin call_origin(const std::vector<LocalOrigin>& local_origins, std::string_view address) {
  const SchemeAndHost parts = scheme_and_host(address);
  for (const LocalOrigin& local : local_origins) {
    if (!parts.host.empty() && parts.scheme == local.scheme && parts.host == local.host) {
      return {true, std::string(address)};
    }
  }
  return {false, std::string(address)};
}

// Compares without an early exit, so that the time taken does not tell how much of a guessed key was right.
bool same_key(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (given[i] ^ expected[i]));
  }
  return difference == 0;
}

std::string message_with_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string message;
  message.reserve(before.size() + name.size() + after.size());
  message.append(before).append(name).append(after);
  return message;
}

}  // namespace

Bridge::Bridge(BridgeSetup setup) : setup_(std::move(setup)) {
  if (!setup_.write_diagnostic_line)
    setup_.write_diagnostic_line = [](std::string_view line) { stdio::write_stderr_line(line); };
  if (!setup_.parse_arguments) setup_.parse_arguments = parse_call_arguments;
}

std::string Bridge::bridge_script(std::string_view native_entry) const {
  return make_bridge_script(setup_.invoke_key, native_entry);
}

bool Bridge::handle_call(IncomingCall call, Responder responder) const {
  // 1. Invoke key. A missing key ends the call silently; a wrong one is reported without either value.
  if (!call.has_invoke_key) return false;
  if (!same_key(call.invoke_key, setup_.invoke_key)) {
    setup_.write_diagnostic_line("page bridge: refused a page call that carried a wrong invoke key");
    return false;
  }
  // Only the top frame's document gets the bridge script; anything else calling is not a page of this window.
  if (!call.from_main_frame) return false;

  // Names are compared and echoed as the page's text converted to UTF-8, lone surrogates as U+FFFD.
  if (!text::is_valid_utf8(call.command)) call.command = text::utf8_lossy(call.command);

  // 2. Origin, from the address that the engine stamped on the call.
  const CallOrigin origin = call_origin(setup_.local_origins, call.page_address);

  // 3 and 4. Resolve access and decide: every call needs a grant, plug-in calls included.
  if (!setup_.grants ||
      resolve_access(*setup_.grants, call.command, call.window_label, call.webview_label, origin).empty()) {
    responder.respond(std::unexpected(message_with_name("Command ", call.command, " not allowed by ACL")));
    return false;
  }

  // 5. Route.
  if (std::string_view name = call.command; name.starts_with(kPluginPrefix)) {
    name.remove_prefix(kPluginPrefix.size());
    const auto bar = name.find('|');
    const std::string_view plugin_name = name.substr(0, bar);
    const std::string_view plugin_command = bar == std::string_view::npos ? std::string_view{} : name.substr(bar + 1);
    std::shared_ptr<Plugin> plugin = setup_.find_plugin ? setup_.find_plugin(plugin_name) : nullptr;
    if (!plugin) {
      responder.respond(std::unexpected(message_with_name("plugin ", plugin_name, " not found")));
      return true;
    }
    std::string command_part(plugin_command);
    if (!plugin->handle_call(
            PageCall{command_part, setup_.parse_arguments(call.payload), responder, call.window_label})) {
      responder.respond(std::unexpected(message_with_name("Command ", command_part, " not found")));
    }
    return true;
  }
  const bool handled =
      setup_.command_handler && setup_.command_handler(PageCall{call.command, setup_.parse_arguments(call.payload),
                                                                responder, call.window_label});
  if (!handled) responder.respond(std::unexpected(message_with_name("Command ", call.command, " not found")));
  return true;
}

std::vector<std::string> Bridge::callable_commands(std::string_view window_label, std::string_view page_address) const {
  std::vector<std::string> names;
  if (!setup_.grants) return names;
  const CallOrigin origin = call_origin(setup_.local_origins, page_address);
  for (const auto& [command, entries] : setup_.grants->allowed) {
    if (!resolve_access(*setup_.grants, command, window_label, window_label, origin).empty()) names.push_back(command);
  }
  return names;
}

bool Bridge::trusts_page(std::string_view window_label, std::string_view page_address) const {
  return !callable_commands(window_label, page_address).empty();
}

}  // namespace ervo::framework::bridge
