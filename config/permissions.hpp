// The shell's permission data: the registry of permissions and the grants that its one capability produces.
//
// Use while the configuration is built (configuration worker thread):
//   auto registry = config::shell_permission_registry();
//   auto grants = config::resolve_capability(registry, config::shell_capability(site_origin));  // Result<...>
// and hold both; give the grants to the page bridge (framework::bridge::BridgeSetup::grants).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/bridge/permissions.hpp"
#include "os/error.hpp"

namespace ervo::config {

// What a capability grants, before it is resolved into the grant tables.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// The registry: the shell's own group (allow/deny for `bench_report` and `open_external`), the framework's
// built-in command groups and the self-updater's group `updater`, none of which the shell grants. Any thread.
framework::bridge::PermissionRegistry shell_permission_registry();

// The shell's capability: the window "main", local pages, and remote pages under `site_origin` + "/*".
Capability shell_capability(std::string_view site_origin);

// Resolves `capability` against `registry` into the allowed and denied tables. Fails on an unknown permission or
// set, or on a window or URL pattern that does not compile. Any thread.
Result<framework::bridge::PermissionGrants> resolve_capability(const framework::bridge::PermissionRegistry& registry,
                                                               const Capability& capability);

}  // namespace ervo::config
