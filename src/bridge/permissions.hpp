// The permission layer's data and its resolution of one call: the registry of permissions (what the shell
// declares), and the grants (what its capability allows), held as two tables keyed by command name.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ervo::framework::bridge {

struct Permission {
  std::string identifier;
  std::vector<std::string> allows;
  std::vector<std::string> denies;
};

// A named set of permissions of the same group, such as a group's default set.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

// The permissions of one owner: the shell itself (empty `name`), a plug-in or a built-in command group. Identifiers
// of other groups than the shell's are written "NAME:IDENTIFIER" where they are granted.
struct PermissionGroup {
  std::string name;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
  std::optional<std::string> default_set;
};

struct PermissionRegistry {
  std::vector<PermissionGroup> groups;
};

// A compiled pattern together with the text it came from (kept for diagnostics and tests).
struct CompiledPattern {
  std::string text;
  std::function<bool(std::string_view subject)> matches;
};

// Where a grant entry applies: to local pages, or to remote pages whose address matches `url_pattern`.
struct ExecutionContext {
  bool local = false;
  std::optional<CompiledPattern> url_pattern;
};

struct GrantEntry {
  ExecutionContext context;
  std::vector<CompiledPattern> windows;
  std::vector<CompiledPattern> webviews;
  std::optional<std::size_t> scope;
};

using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct PermissionGrants {
  GrantTable allowed;
  GrantTable denied;
};

// The origin of a call: local (a page served by the shell itself), or remote with the calling page's address.
struct CallOrigin {
  bool local = false;
  std::string address;
};

// Resolve access: the grant entries that admit `command` (exactly as the page sent it) from that window, webview
// and origin. Denied entries of the call's context win over every allowed one. Empty when nothing admits the call.
// Any thread (the grants never change).
std::vector<const GrantEntry*> resolve_access(const PermissionGrants& grants, std::string_view command,
                                              std::string_view window_label, std::string_view webview_label,
                                              const CallOrigin& origin);

}  // namespace ervo::framework::bridge
