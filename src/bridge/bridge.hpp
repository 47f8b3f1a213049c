// The page bridge's gate: every call that a page makes to the shell passes through `Bridge::handle_call`, which
// checks the invoke key, decides the call's origin, asks the permission layer and routes an admitted call to the
// application's command handler or to a plug-in. Portable: the WebKitGTK transport that feeds it lives in
// src/backends/gtk/bridge/.
//
// Use (application build, UI thread):
//
//   framework::bridge::BridgeSetup setup;
//   setup.invoke_key = key;                                   // the builder's 20 Z85 characters
//   setup.grants = config::shell_permission_grants(site_origin); // once, see config/permissions.hpp
//   setup.local_origins = {{"ervo", "localhost"}};             // the framework's own URL scheme(s) and host
//   setup.command_handler = builder_command_handler;           // commands::command_dispatcher()
//   setup.find_plugin = [app](std::string_view name) { return app.plugin(name); };
//   auto bridge = std::make_shared<framework::bridge::Bridge>(std::move(setup));
//
// then hand `bridge` to backends::gtk::attach_page_bridge() for every window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/call_payload.hpp"
#include "bridge/page_call.hpp"
#include "bridge/plugin.hpp"

namespace ervo::framework::bridge {

struct PermissionGrants;  // bridge/permissions.hpp

// A scheme and host whose pages count as the shell's own (local) pages, for example {"ervo", "localhost"}.
struct LocalOrigin {
  std::string scheme;
  std::string host;
};

struct BridgeSetup {
  // The process's invoke key; the bridge script carries it and every call must bring it back.
  std::string invoke_key;
  // The resolved grants of the configuration. Never changes while the program runs.
  std::shared_ptr<const PermissionGrants> grants;
  // Scheme and host of the local origin, and of any further URL scheme that the shell serves itself.
  std::vector<LocalOrigin> local_origins;
  // Receives every admitted call whose name does not address a plug-in.
  CommandHandler command_handler;
  // Returns the registered plug-in of that name, or nullptr.
  std::function<std::shared_ptr<Plugin>(std::string_view name)> find_plugin;
  // Writes one diagnostic line (the wrong-key report). Defaults to the process's standard-error line writer.
  std::function<void(std::string_view line)> write_diagnostic_line;
  // Turns the payload of an admitted call into its arguments; called for admitted calls only, never for a refused
  // one. Defaults to parse_call_arguments().
  std::function<CallArguments(const CallPayload& payload)> parse_arguments;
};

// One call as the transport received it. `page_address` and `from_main_frame` come from the engine, never from the
// page: the web-process extension stamps them with the address of the document that made the call.
struct IncomingCall {
  // Absent when the call carried no key at all.
  bool has_invoke_key = false;
  std::string invoke_key;
  // UTF-8 as the page's string converted to it; the gate replaces any ill-formed sequence by U+FFFD before the name
  // is compared or echoed, as a browser's conversion of a lone surrogate would have.
  std::string command;
  // Unparsed until the call has been admitted.
  CallPayload payload;
  std::string window_label;
  std::string webview_label;
  std::string page_address;
  bool from_main_frame = false;
};

class Bridge {
 public:
  explicit Bridge(BridgeSetup setup);

  // The script that the transport injects at document start into the top frame of every page. It defines
  // `window.__ERVO__` and keeps the invoke key in its closure. `native_entry` names the global function through
  // which the script reaches the transport; the script takes it and removes it from the page's global object
  // before any page script runs.
  std::string bridge_script(std::string_view native_entry) const;

  // Admits and routes one call. The responder is answered exactly once, or never (missing or wrong key, a call
  // from a subframe). The payload is parsed only once the call has been admitted, so a refusal costs time in the
  // length of the name only. Returns whether the call was admitted (passed on to a handler or plug-in). UI thread
  // only; calls are handled one at a time.
  bool handle_call(IncomingCall call, Responder responder) const;

  // The command names that a call from the top document at `page_address` in that window would be admitted for.
  // The backends hand them to the engine's side of the transport, so that it refuses every other call there,
  // before its payload is sent; the gate above still judges every call that arrives. Any thread.
  std::vector<std::string> callable_commands(std::string_view window_label, std::string_view page_address) const;

  // Whether a document at `page_address` in that window counts as a page of the site or of the shell: some grant
  // would admit a call from it. The backends use it for what the bridge does not see, such as downloads. Any thread.
  bool trusts_page(std::string_view window_label, std::string_view page_address) const;

 private:
  BridgeSetup setup_;
};

}  // namespace ervo::framework::bridge
