// The messages between the web-process extension and the UI process. Shared by both sides; no WebKit header here,
// because the two sides compile against different WebKit APIs.
//
// Call (web process -> view), parameters "(bayaysbbay)":
//   has key, invoke key (UTF-8 bytes), command name (UTF-8 bytes), address of the calling document (stamped by the
//   extension), main frame, payload is raw bytes, payload (raw bytes, or the JSON text of the arguments).
// Reply (view -> web process), parameters "(bay)": success, failure message (UTF-8 bytes; empty on success).
// A call that the UI side drops is never replied to, so its Promise stays pending.
#pragma once

namespace ervo::backends::gtk::bridge_protocol {

inline constexpr char kCallMessage[] = "ervo-page-bridge.call";
inline constexpr char kCallSignature[] = "(bayaysbbay)";
inline constexpr char kReplyMessage[] = "ervo-page-bridge.reply";
inline constexpr char kReplySignature[] = "(bay)";

// The global function through which the bridge script reaches the extension; the script removes it at once.
inline constexpr char kNativeEntry[] = "__ervoPageBridgePost";

inline constexpr char kExtensionDirectoryName[] = "ervo-webext";
inline constexpr char kExtensionFileName[] = "libervo-page-bridge.so";

}  // namespace ervo::backends::gtk::bridge_protocol
