// A test-only web-process extension loaded beside the real one in end-to-end runs: it gives every main frame a
// global `__ervoTestForge(key, command)` that sends a call through the real transport with a key of the test's
// choosing (or none, for a null key), stamped like the real extension does. Pages cannot forge keys otherwise,
// because the real entry never stays reachable for page scripts.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "backends/gtk/bridge/bridge_protocol.hpp"

namespace {

namespace protocol = ervo::backends::gtk::bridge_protocol;

WebKitWebExtension* g_extension = nullptr;

struct Stamp {
  guint64 page_id;
  std::string address;
};

GVariant* bytes_variant(const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return variant;
}

// Counts replies in the page, so that the page can tell whether a forged call was ever answered.
void on_forged_reply(GObject* page, GAsyncResult* result, gpointer user_data) {
  auto* context = static_cast<JSCContext*>(user_data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  if (reply != nullptr) {
    if (g_object_is_floating(reply)) g_object_ref_sink(reply);
    g_object_unref(reply);
    g_object_unref(jsc_context_evaluate(
        context, "globalThis.__ervoTestForgeAnswers = (globalThis.__ervoTestForgeAnswers || 0) + 1;", -1));
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(context);
}

void on_forge(JSCValue* key, JSCValue* command, gpointer user_data) {
  const auto* stamp = static_cast<const Stamp*>(user_data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, stamp->page_id);
  if (page == nullptr) return;
  const bool has_key = jsc_value_is_string(key);
  gchar* key_text = has_key ? jsc_value_to_string(key) : g_strdup("");
  gchar* command_text = jsc_value_to_string(command);
  GVariant* parameters =
      g_variant_new("(b@ay@aysbb@ay)", has_key ? TRUE : FALSE, bytes_variant(key_text), bytes_variant(command_text),
                    stamp->address.c_str(), TRUE, FALSE, bytes_variant(R"({"data":"forged"})"));
  g_free(key_text);
  g_free(command_text);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(protocol::kCallMessage, parameters), nullptr,
                                       on_forged_reply, g_object_ref(jsc_value_get_context(key)));
}

void destroy_stamp(gpointer stamp) { delete static_cast<Stamp*>(stamp); }

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  auto* stamp = new Stamp{webkit_web_page_get_id(page), uri != nullptr ? uri : ""};
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* forge = jsc_value_new_function(context, "__ervoTestForge", G_CALLBACK(on_forge), stamp, destroy_stamp,
                                           G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_value_object_set_property(global, "__ervoTestForge", forge);
  g_object_unref(forge);
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
