// The WebView2 side of the page bridge in the page: the transport script, run before the bridge script at the
// creation of every document.
//
// Design. WebView2 runs scripts added with AddScriptToExecuteOnDocumentCreated in every frame, and gives every
// document `window.chrome.webview`, whose messages the window receives stamped by the engine with the address of the
// document that posted them. The transport script defines the bridge script's native entry only in the top frame;
// the bridge script takes it into its closure and deletes it, so a subframe never has `__ERVO__`. In every frame it
// also makes setting `document.domain` a no-op, so no other origin's frame can become same origin-domain with the
// site's page and reach its `__ERVO__`. Each call is
// posted as a call message (web_message.hpp) with the document's random identifier and the call's number; replies
// with another document's identifier are ignored. Everything used at call time is captured before any page script
// runs, and the header is written from an object without a prototype, so a page cannot reach the key through a
// `toJSON` or a setter of its own.
#pragma once

#include <string>
#include <string_view>

namespace ervo::backends::win32::webview2 {

// The global function that the transport script defines for the bridge script.
inline constexpr char kNativeEntry[] = "__ervoPageBridgePost";

// The transport script, with `native_entry` embedded as a JSON string literal. Any thread.
std::string make_transport_script(std::string_view native_entry);

// The one script registered for every document: the transport script, then `bridge_script`. Any thread.
std::string document_created_script(std::string_view bridge_script);

}  // namespace ervo::backends::win32::webview2
