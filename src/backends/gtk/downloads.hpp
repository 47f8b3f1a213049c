// Downloads of the shell's windows on WebKitGTK. Left alone, the engine saves into the home folder when no download
// folder is configured and replaces a file of the same name, so any page could replace files there. Here:
//   - a download lands in download_folder(), created when missing, under a name that no existing file and no
//     download still under way has (framework::unused_download_name: "name (1).ext"), with the engine's own
//     sanitising of the suggested name kept;
//   - a download started without a user gesture by a document that is not a page of the site or of the shell (as
//     the page bridge judges pages: Bridge::trusts_page) is cancelled before anything is written. The starting
//     document is the one the engine names as the referrer of the download's request; a download without one
//     counts as started by a foreign document. Each cancelled download gives one line on standard error.
// Nothing is shown to the user: a download is saved silently, a cancelled one leaves no file.
//
// Use (UI thread): guard_downloads(context) once per web context, watch_download_gestures(view, label, bridge) for
// every webview before its first load.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "os/error.hpp"

namespace ervo::backends::gtk {

// $XDG_DOWNLOAD_DIR when it is an absolute path, else the download folder of the user's XDG user-dirs settings,
// else ~/Downloads. Not created here. UI thread (GLib caches the user-dirs settings).
Result<std::string> download_folder();

// Takes over the destination of every download of `context`. UI thread, once per context.
void guard_downloads(WebKitWebContext* context);

// Remembers which navigations of `view` the user started, and lets the downloads of `view` run only when the user
// started them or a trusted page of `window_label` did. UI thread, before the view's first load.
void watch_download_gestures(WebKitWebView* view, std::string window_label,
                             std::shared_ptr<const framework::bridge::Bridge> bridge);

}  // namespace ervo::backends::gtk
