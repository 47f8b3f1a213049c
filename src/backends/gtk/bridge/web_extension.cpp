// The page bridge's web-process extension, loaded by WebKitGTK into every web process of the shell.
//
// When the window object of a main frame is cleared for a new document, it defines the native entry of the bridge
// script on that document's global object, bound to the address the document was committed with. Each call made
// through it is sent to the view as a user message stamped with that address, so the UI side judges the call by
// the document that really made it: a document that is being navigated away keeps reporting its own address, and
// subframes never get the entry. Runs on the web process's main thread, like all JavaScript of the page.
#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>

#include "backends/gtk/bridge/bridge_protocol.hpp"
#include "backends/gtk/glib_ptr.hpp"

namespace {

namespace protocol = ervo::backends::gtk::bridge_protocol;
using ervo::backends::gtk::GBytesPtr;
using ervo::backends::gtk::GObjectPtr;

WebKitWebExtension* g_extension = nullptr;

// What the engine told about the document when its window object was created.
struct DocumentStamp {
  guint64 page_id;
  std::string address;
  bool main_frame;
};

// The page's settle functions of one call, kept until the UI side answers.
struct PendingCall {
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
};

GVariant* byte_string(GBytes* bytes) { return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE); }

GBytesPtr payload_bytes(gboolean is_bytes, JSCValue* payload) {
  if (is_bytes && jsc_value_is_typed_array(payload)) {
    const gpointer data = jsc_value_typed_array_get_data(payload, nullptr);
    return GBytesPtr(g_bytes_new(data, jsc_value_typed_array_get_size(payload)));
  }
  return GBytesPtr(jsc_value_to_string_as_bytes(payload));
}

void settle(PendingCall& call, gboolean success, GVariant* message) {
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  if (success) {
    auto null_value = GObjectPtr<JSCValue>::adopt(jsc_value_new_null(context));
    auto ignored = GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(call.resolve.get(), JSC_TYPE_VALUE, null_value.get(), G_TYPE_NONE));
    return;
  }
  gsize size = 0;
  const gconstpointer data = g_variant_get_fixed_array(message, &size, 1);
  GBytesPtr text(g_bytes_new(data, size));
  auto message_value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, text.get()));
  auto ignored = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(call.reject.get(), JSC_TYPE_VALUE, message_value.get(), G_TYPE_NONE));
}

void on_reply(GObject* page, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(user_data));
  GError* error = nullptr;
  WebKitUserMessage* raw_reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  if (raw_reply != nullptr && g_object_is_floating(raw_reply)) g_object_ref_sink(raw_reply);
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(raw_reply);
  // No reply: the UI side dropped the call, which the page sees as no answer at all.
  if (error != nullptr) g_error_free(error);
  if (!reply) return;
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kReplySignature))) return;
  gboolean success = FALSE;
  GVariant* message = nullptr;
  g_variant_get(parameters, "(b@ay)", &success, &message);
  settle(*call, success, message);
  g_variant_unref(message);
}

// The native entry: post(key, command, isBytes, payload, resolve, reject).
void on_post(JSCValue* key, JSCValue* command, gboolean is_bytes, JSCValue* payload, JSCValue* resolve,
             JSCValue* reject, gpointer user_data) {
  const auto* stamp = static_cast<const DocumentStamp*>(user_data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, stamp->page_id);
  if (page == nullptr || !jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;

  const gboolean has_key = jsc_value_is_string(key);
  GBytesPtr key_bytes(has_key ? jsc_value_to_string_as_bytes(key) : g_bytes_new(nullptr, 0));
  GBytesPtr command_bytes(jsc_value_to_string_as_bytes(command));
  GBytesPtr body = payload_bytes(is_bytes, payload);
  GVariant* parameters =
      g_variant_new("(b@ay@aysbb@ay)", has_key, byte_string(key_bytes.get()), byte_string(command_bytes.get()),
                    stamp->address.c_str(), stamp->main_frame ? TRUE : FALSE, is_bytes, byte_string(body.get()));
  WebKitUserMessage* message = webkit_user_message_new(protocol::kCallMessage, parameters);
  auto* call = new PendingCall{GObjectPtr<JSCValue>::retain(resolve), GObjectPtr<JSCValue>::retain(reject)};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
}

void destroy_stamp(gpointer stamp) { delete static_cast<DocumentStamp*>(stamp); }

// Makes setting `document.domain` a no-op in this realm, as in an origin-keyed agent cluster (HTML Standard, "the
// document.domain setter", step 1 for origin-keyed clusters). Two documents of sibling hosts that both set it
// would otherwise count as same origin-domain, and a subdomain's frame could then reach the top document's
// `__ERVO__` and call it as the site. Done in every realm of the window before any of its scripts runs, so no
// document can fetch an unchanged setter from another realm.
constexpr char kDocumentDomainLock[] = R"js((function () {
  const descriptor = Object.getOwnPropertyDescriptor(Document.prototype, 'domain');
  if (!descriptor || typeof descriptor.set !== 'function') return;
  Object.defineProperty(Document.prototype, 'domain', {
    get: descriptor.get, set: function domain(value) {}, enumerable: descriptor.enumerable, configurable: false
  });
})();)js";

void lock_document_domain(JSCContext* context) {
  auto ignored = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context, kDocumentDomainLock, -1));
  if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  {
    auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    lock_document_domain(context.get());
  }
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  auto* stamp = new DocumentStamp{webkit_web_page_get_id(page), uri != nullptr ? uri : "", true};
  auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
  auto entry = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
      context.get(), protocol::kNativeEntry, G_CALLBACK(on_post), stamp, destroy_stamp, G_TYPE_NONE, 6, JSC_TYPE_VALUE,
      JSC_TYPE_VALUE, G_TYPE_BOOLEAN, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
  jsc_value_object_define_property_data(global.get(), protocol::kNativeEntry, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        entry.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
