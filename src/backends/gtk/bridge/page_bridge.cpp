#include "backends/gtk/bridge/page_bridge.hpp"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/gtk/bridge/bridge_protocol.hpp"
#include "backends/gtk/glib_ptr.hpp"
#include "bridge/call_flood_guard.hpp"
#include "core/stdio_lines.hpp"
#include "os/executable_path.hpp"

namespace ervo::backends::gtk {
namespace {

namespace protocol = bridge_protocol;

// The web process refuses what its document may not call before sending it, so refusals arriving here are rare: only
// a web process that does not follow the protocol makes many.
constexpr std::size_t kRefusalBurst = 16;
constexpr std::size_t kRefusalsPerSecond = 4;

struct ViewBridge {
  std::string window_label;
  std::shared_ptr<framework::bridge::Bridge> bridge;
  framework::bridge::CallFloodGuard flood_guard{kRefusalBurst, kRefusalsPerSecond};
};

// The returned view points into the variant's own data, so it is valid only while a reference to
// the variant is held.
std::string_view bytes_of(GVariant* byte_string) {
  gsize size = 0;
  const gconstpointer data = g_variant_get_fixed_array(byte_string, &size, 1);
  // An empty array may come with a null pointer, so it maps to a default view.
  return size == 0 ? std::string_view{} : std::string_view(static_cast<const char*>(data), size);
}

// Owns the floating-free reference of a child value of a GVariant tuple.
struct ChildValue {
  ChildValue(GVariant* tuple, gsize index) : value(g_variant_get_child_value(tuple, index)) {}
  ChildValue(const ChildValue&) = delete;
  ChildValue& operator=(const ChildValue&) = delete;
  ~ChildValue() { g_variant_unref(value); }
  GVariant* value;
};

// The payload stays in the message's own buffer: a call that the gate refuses is never copied or parsed.
framework::bridge::CallPayload payload_of(bool raw_bytes, GVariant* payload) {
  using Form = framework::bridge::CallPayload::Form;
  // The caller's ChildValue drops its reference when the handler returns, so the payload takes one
  // of its own, which the shared_ptr's deleter gives back.
  g_variant_ref(payload);
  std::shared_ptr<const void> owner(
      payload, [](const void* held) { g_variant_unref(static_cast<GVariant*>(const_cast<void*>(held))); });
  return framework::bridge::CallPayload::borrowed(raw_bytes ? Form::raw_bytes : Form::json_text, bytes_of(payload),
                                                  std::move(owner));
}

// The reply's bytes: the answer's JSON text on success, the message on failure.
void send_reply(WebKitUserMessage* message, const framework::CommandResult& result) {
  const std::string text =
      result ? result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : result.error();
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  GVariant* parameters = g_variant_new("(b@ay)", result ? TRUE : FALSE,
                                       g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE));
  webkit_user_message_send_reply(message, webkit_user_message_new(protocol::kReplyMessage, parameters));
}

void answer_callable_names(const ViewBridge& view_bridge, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kCallableSignature))) return;
  const ChildValue address(parameters, 0);
  const std::vector<std::string> names =
      view_bridge.bridge->callable_commands(view_bridge.window_label, g_variant_get_string(address.value, nullptr));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& name : names) {
    // Names of the grant tables; one that is no valid UTF-8 could not be a GVariant string and is left out, so
    // that the web process refuses it and the gate stays the judge.
    if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
      g_variant_builder_add(&builder, "s", name.c_str());
    }
  }
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(protocol::kCallableMessage, g_variant_new("(as)", &builder)));
}

// Called for every call once the flood guard has begun to drop them; reports the flood once.
void drop_flooded_call(ViewBridge& view_bridge, GVariant* parameters) {
  if (!view_bridge.flood_guard.take_first_drop()) return;
  const ChildValue address(parameters, 3);
  stdio::write_stderr_line("page bridge: dropping the calls of window " + view_bridge.window_label + " from " +
                           g_variant_get_string(address.value, nullptr) + ": it keeps making calls that are refused");
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer user_data) {
  auto* view_bridge = static_cast<ViewBridge*>(user_data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, protocol::kCallableMessage) == 0) {
    answer_callable_names(*view_bridge, message);
    return TRUE;
  }
  if (g_strcmp0(name, protocol::kCallMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // Not the extension's shape: dropped unanswered, the message is released when this returns.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kCallSignature))) {
    return TRUE;
  }
  const auto now = framework::bridge::CallFloodGuard::Clock::now();
  if (!view_bridge->flood_guard.lets_through(now)) {
    drop_flooded_call(*view_bridge, parameters);
    return TRUE;
  }
  const ChildValue has_key(parameters, 0), key(parameters, 1), command(parameters, 2), address(parameters, 3),
      main_frame(parameters, 4), raw_bytes(parameters, 5), payload(parameters, 6);

  framework::bridge::IncomingCall call;
  call.has_invoke_key = g_variant_get_boolean(has_key.value);
  call.invoke_key = bytes_of(key.value);
  call.command = bytes_of(command.value);
  call.payload = payload_of(g_variant_get_boolean(raw_bytes.value), payload.value);
  call.window_label = view_bridge->window_label;
  call.webview_label = view_bridge->window_label;
  call.page_address = g_variant_get_string(address.value, nullptr);
  call.from_main_frame = g_variant_get_boolean(main_frame.value);

  // The responder keeps the message alive until it answers; a call that is never answered releases it unanswered.
  auto held = GObjectPtr<WebKitUserMessage>::retain(message);
  framework::Responder responder([held](const framework::CommandResult& result) { send_reply(held.get(), result); });
  if (!view_bridge->bridge->handle_call(std::move(call), std::move(responder))) {
    view_bridge->flood_guard.count_refusal(now);
  }
  return TRUE;
}

void destroy_view_bridge(gpointer data, GClosure*) { delete static_cast<ViewBridge*>(data); }

}  // namespace

Result<std::string> default_extension_directory() {
  auto executable = os::current_executable_path();
  if (!executable) return fail("cannot locate the executable: " + executable.error().message);
  return (executable->parent_path() / protocol::kExtensionDirectoryName).string();
}

Status prepare_web_context(WebKitWebContext* context, const PageBridgeSetup& setup) {
  std::string directory = setup.extension_directory;
  if (directory.empty()) {
    auto found = default_extension_directory();
    if (!found) return std::unexpected(found.error());
    directory = std::move(*found);
  }
  const std::string extension = directory + "/" + protocol::kExtensionFileName;
  // Checked before the context is touched, so a failure leaves its extension directory unchanged.
  if (::access(extension.c_str(), R_OK) != 0) {
    return fail("the page bridge's web-process extension is missing: " + extension);
  }
  webkit_web_context_set_web_extensions_directory(context, directory.c_str());
  return {};
}

void attach_page_bridge(WebKitWebView* view, WebKitUserContentManager* manager, std::string window_label,
                        std::shared_ptr<framework::bridge::Bridge> bridge) {
  // Must come before `bridge` is moved into the ViewBridge below.
  const std::string script = bridge->bridge_script(protocol::kNativeEntry);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  // The manager holds its own reference to the script, so the local one is released.
  webkit_user_script_unref(user_script);

  auto* view_bridge = new ViewBridge{std::move(window_label), std::move(bridge)};
  // The connection owns view_bridge: destroy_view_bridge runs when the handler is disconnected or
  // the view is finalized, releasing this share of the bridge.
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), view_bridge, destroy_view_bridge,
                        GConnectFlags{});
}

}  // namespace ervo::backends::gtk
