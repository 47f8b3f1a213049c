// The page bridge's web-process extension, loaded by WebKitGTK into every web process of the shell.
//
// When the window object of a main frame is cleared for a new document, it defines the native entry of the bridge
// script on that document's global object, bound to the address the document was committed with. Each call made
// through it is sent to the view as a user message stamped with that address, so the UI side judges the call by
// the document that really made it: a document that is being navigated away keeps reporting its own address, and
// subframes never get the entry. Before a document's first call is sent, the view is asked which commands that
// document may call at all; every other call is refused here with the gate's own message, so that its payload never
// leaves the web process and a page flooding refused calls costs the UI process nothing. The view's gate still
// judges every call that is sent. Runs on the web process's main thread, like all JavaScript of the page.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/gtk/bridge/bridge_protocol.hpp"
#include "backends/gtk/glib_ptr.hpp"

namespace {

namespace protocol = ervo::backends::gtk::bridge_protocol;
using ervo::backends::gtk::GBytesPtr;
using ervo::backends::gtk::GObjectPtr;

WebKitWebExtension* g_extension = nullptr;

// One call of the page as the bridge script made it, held while the document's callable names are not known yet.
struct PageCall {
  GObjectPtr<JSCValue> key;
  GObjectPtr<JSCValue> command;
  gboolean is_bytes;
  GObjectPtr<JSCValue> payload;
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
};

// What the engine told about the document when its window object was created, and what the view answered about it.
struct DocumentStamp {
  guint64 page_id;
  std::string address;
  bool main_frame;
  enum class Names { not_asked, asked, known } names_state = Names::not_asked;
  std::vector<std::string> callable_names;
  // Calls made before the view's answer arrived, in the order the page made them.
  std::vector<PageCall> waiting;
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

// A success carries the answer's JSON text (the UI side wrote it), a failure the message.
void settle(PendingCall& call, gboolean success, GVariant* message) {
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  gsize size = 0;
  const gconstpointer data = g_variant_get_fixed_array(message, &size, 1);
  if (success) {
    const std::string json(static_cast<const char*>(data), size);
    JSCValue* parsed = json.empty() ? nullptr : jsc_value_new_from_json(context, json.c_str());
    auto value = GObjectPtr<JSCValue>::adopt(parsed != nullptr ? parsed : jsc_value_new_null(context));
    auto ignored = GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(call.resolve.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    return;
  }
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

std::string_view text_of(GBytes* bytes) {
  gsize size = 0;
  const gconstpointer data = g_bytes_get_data(bytes, &size);
  return size == 0 ? std::string_view{} : std::string_view(static_cast<const char*>(data), size);
}

// Refusals made here are settled from the main loop, as an answer of the view would be: a page that awaits one
// refused call after another still lets its event loop run (navigations, timers, unload).
struct Refusal {
  GObjectPtr<JSCValue> reject;
  std::string message;
};
std::vector<Refusal>* g_refusals = nullptr;
guint g_refusal_source = 0;

gboolean settle_refusals(gpointer) {
  g_refusal_source = 0;
  std::vector<Refusal> refusals = std::move(*g_refusals);
  g_refusals->clear();
  for (const Refusal& refusal : refusals) {
    JSCContext* context = jsc_value_get_context(refusal.reject.get());
    GBytesPtr text(g_bytes_new(refusal.message.data(), refusal.message.size()));
    auto message_value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, text.get()));
    auto ignored = GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(refusal.reject.get(), JSC_TYPE_VALUE, message_value.get(), G_TYPE_NONE));
  }
  return G_SOURCE_REMOVE;
}

// Refuses the call here, with the message the view's gate gives: "Command NAME not allowed by ACL".
void refuse(const PageCall& call, std::string_view name) {
  std::string message;
  message.reserve(name.size() + 27);
  message.append("Command ").append(name).append(" not allowed by ACL");
  if (g_refusals == nullptr) g_refusals = new std::vector<Refusal>;
  g_refusals->push_back(Refusal{call.reject, std::move(message)});
  if (g_refusal_source == 0) g_refusal_source = g_idle_add_full(G_PRIORITY_DEFAULT, settle_refusals, nullptr, nullptr);
}

void send(const DocumentStamp& stamp, const PageCall& call, GBytes* command_bytes) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, stamp.page_id);
  if (page == nullptr) return;
  const gboolean has_key = jsc_value_is_string(call.key.get());
  GBytesPtr key_bytes(has_key ? jsc_value_to_string_as_bytes(call.key.get()) : g_bytes_new(nullptr, 0));
  GBytesPtr body = payload_bytes(call.is_bytes, call.payload.get());
  GVariant* parameters =
      g_variant_new("(b@ay@aysbb@ay)", has_key, byte_string(key_bytes.get()), byte_string(command_bytes),
                    stamp.address.c_str(), stamp.main_frame ? TRUE : FALSE, call.is_bytes, byte_string(body.get()));
  WebKitUserMessage* message = webkit_user_message_new(protocol::kCallMessage, parameters);
  auto* pending = new PendingCall{call.resolve, call.reject};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
}

// Sends the call when the document may call its command, refuses it here otherwise. The bridge script has made the
// name well-formed already, so its bytes are what the gate would compare and echo.
void settle_or_send(const DocumentStamp& stamp, const PageCall& call) {
  GBytesPtr command_bytes(jsc_value_to_string_as_bytes(call.command.get()));
  const std::string_view name = text_of(command_bytes.get());
  const auto& names = stamp.callable_names;
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    refuse(call, name);
    return;
  }
  send(stamp, call, command_bytes.get());
}

// Once the callable names are known (or cannot be known, which leaves none): the calls made meanwhile, in order.
void settle_waiting_calls(DocumentStamp& stamp) {
  stamp.names_state = DocumentStamp::Names::known;
  std::vector<PageCall> waiting = std::move(stamp.waiting);
  stamp.waiting.clear();
  for (const PageCall& call : waiting) settle_or_send(stamp, call);
}

// The view's answer to "which commands may this document call?". No answer (the view went away) leaves none.
void on_callable_names(GObject* page, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<std::shared_ptr<DocumentStamp>> held(static_cast<std::shared_ptr<DocumentStamp>*>(user_data));
  DocumentStamp& stamp = **held;
  GError* error = nullptr;
  WebKitUserMessage* raw_reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  if (raw_reply != nullptr && g_object_is_floating(raw_reply)) g_object_ref_sink(raw_reply);
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(raw_reply);
  if (error != nullptr) g_error_free(error);
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kCallableReplySignature))) {
    GVariantIter* names = nullptr;
    g_variant_get(parameters, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) stamp.callable_names.emplace_back(name);
    g_variant_iter_free(names);
  }
  settle_waiting_calls(stamp);
}

void ask_callable_names(const std::shared_ptr<DocumentStamp>& stamp) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, stamp->page_id);
  stamp->names_state = DocumentStamp::Names::asked;
  if (page == nullptr) {
    settle_waiting_calls(*stamp);
    return;
  }
  WebKitUserMessage* message =
      webkit_user_message_new(protocol::kCallableMessage, g_variant_new("(s)", stamp->address.c_str()));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_callable_names,
                                       new std::shared_ptr<DocumentStamp>(stamp));
}

// The native entry: post(key, command, isBytes, payload, resolve, reject).
void on_post(JSCValue* key, JSCValue* command, gboolean is_bytes, JSCValue* payload, JSCValue* resolve,
             JSCValue* reject, gpointer user_data) {
  const auto& stamp = *static_cast<std::shared_ptr<DocumentStamp>*>(user_data);
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  PageCall call{GObjectPtr<JSCValue>::retain(key),
                GObjectPtr<JSCValue>::retain(command),
                is_bytes,
                GObjectPtr<JSCValue>::retain(payload),
                GObjectPtr<JSCValue>::retain(resolve),
                GObjectPtr<JSCValue>::retain(reject)};
  if (stamp->names_state == DocumentStamp::Names::known) {
    settle_or_send(*stamp, call);
    return;
  }
  stamp->waiting.push_back(std::move(call));
  if (stamp->names_state == DocumentStamp::Names::not_asked) ask_callable_names(stamp);
}

void destroy_stamp(gpointer stamp) { delete static_cast<std::shared_ptr<DocumentStamp>*>(stamp); }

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
  auto* stamp = new std::shared_ptr<DocumentStamp>(
      new DocumentStamp{webkit_web_page_get_id(page), uri != nullptr ? uri : "", true, {}, {}, {}});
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
