/*
 * Judges a call against the two grant tables, denials first, and collects the allowed entries that
 * fit its context and its window or webview.
 */
#include "bridge/permissions.hpp"

#include <algorithm>

namespace ervo::framework::bridge {
namespace {

// Local entries admit only local calls; remote entries only remote calls whose address matches their pattern.
bool has_call_context(const GrantEntry& entry, const CallOrigin& origin) {
  // When either side is local, both must be; an address that happens to match a pattern never
  // makes up for a mismatch.
  if (entry.context.local || origin.local) return entry.context.local && origin.local;
  return entry.context.url_pattern && entry.context.url_pattern->matches(origin.address);
}

bool any_matches(const std::vector<CompiledPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const CompiledPattern& p) { return p.matches(label); });
}

}  // namespace

std::vector<const GrantEntry*> resolve_access(const PermissionGrants& grants, std::string_view command,
                                              std::string_view window_label, std::string_view webview_label,
                                              const CallOrigin& origin) {
  if (auto denied = grants.denied.find(command); denied != grants.denied.end()) {
    for (const GrantEntry& entry : denied->second) {
      // Only the context counts here: the entry's windows and webviews are not looked at, so a
      // denial holds in every window.
      if (has_call_context(entry, origin)) return {};
    }
  }
  std::vector<const GrantEntry*> admitting;
  if (auto allowed = grants.allowed.find(command); allowed != grants.allowed.end()) {
    for (const GrantEntry& entry : allowed->second) {
      if (!has_call_context(entry, origin)) continue;
      if (any_matches(entry.webviews, webview_label) || any_matches(entry.windows, window_label)) {
        // Points into the grants, so the result must not outlive them.
        admitting.push_back(&entry);
      }
    }
  }
  return admitting;
}

}  // namespace ervo::framework::bridge
