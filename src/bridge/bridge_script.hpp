// The script that gives a page its one invocation interface, `window.__ERVO__`.
#pragma once

#include <string>
#include <string_view>

namespace ervo::framework::bridge {

// The bridge script with `invoke_key` and `native_entry` (the name of the transport's global function) embedded as
// JSON string literals, never spliced in as raw text. Any thread.
std::string make_bridge_script(std::string_view invoke_key, std::string_view native_entry);

}  // namespace ervo::framework::bridge
