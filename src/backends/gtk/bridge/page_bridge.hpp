// The WebKitGTK side of the page bridge: the UI-process transport and the set-up of the web-process extension.
//
// Design. Script messages of WebKitGTK carry no frame: every frame, cross-origin iframes included, can post to a
// script message handler, and the view's URI may already name the next page while the old document still runs.
// So page calls do not travel as script messages. A web-process extension (libervo-page-bridge.so, loaded from
// the directory "ervo-webext" next to the executable) installs a native function on the global object of every
// main frame when its window object is cleared, binding to it the URL that the frame's new document was committed
// with. The bridge script (document start, top frame only) takes that function into its closure and removes it from
// the global object. Each call then travels as a WebKitUserMessage to the view, stamped by the extension with that
// document's URL and main-frame flag; the old document of a page that is navigating away keeps its own URL, so a
// flood of calls during the navigation is judged by the old address. The UI side answers through the message's
// reply.
//
// Use (UI thread):
//   1. once, before any webview of the context exists:
//        backends::gtk::prepare_web_context(context, {invoke_key, ""})   // "" = default extension directory
//   2. per window, after creating its own WebKitUserContentManager and the view with it, before the first load:
//        backends::gtk::attach_page_bridge(view, manager, "main", bridge)
//
// CMake: link `ervo_page_bridge_gtk` and call `ervo_add_page_bridge_extension(<executable target>)`, which builds
// the extension and copies it into "$<TARGET_FILE_DIR>/ervo-webext/" after every build of the executable.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "os/error.hpp"

namespace ervo::backends::gtk {

struct PageBridgeSetup {
  // The process's invoke key (20 Z85 characters). Not sent to the web process: the UI side checks it.
  std::string invoke_key;
  // Directory that holds the web-process extension; empty for default_extension_directory().
  std::string extension_directory;
};

// "<directory of the running executable>/ervo-webext". Any thread.
Result<std::string> default_extension_directory();

// Points the context's web processes at the extension directory. Fails when the directory does not hold the
// extension, because the bridge cannot work without it. UI thread, once, before the first webview of `context`.
Status prepare_web_context(WebKitWebContext* context, const PageBridgeSetup& setup);

// Injects the bridge script into `manager` (document start, top frame only) and connects the view's user messages to
// `bridge`, with `window_label` as the label of the calling window and of its webview. `manager` must be the view's
// own user-content manager. Keeps `bridge` alive for as long as the view lives. UI thread.
void attach_page_bridge(WebKitWebView* view, WebKitUserContentManager* manager, std::string window_label,
                        std::shared_ptr<framework::bridge::Bridge> bridge);

}  // namespace ervo::backends::gtk
