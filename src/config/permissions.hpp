// The shell's permission data: the registry of permissions and the grants that its one capability produces.
//
// Both are built from the shell's command table (commands/command_table.hpp), one CommandAccess per row. Use while
// the configuration is built (configuration worker thread):
//   auto registry = config::shell_permission_registry(commands);
//   auto grants = config::resolve_capabilities(registry, config::shell_capabilities(site_origin, commands));
// and hold both; give the grants to the page bridge (framework::bridge::BridgeSetup::grants).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/permissions.hpp"
#include "os/error.hpp"

namespace ervo::config {

// The pages that may call a shell command: the site's pages (`site_origin` + "/*"), the shell's own local pages, or
// both.
enum class Callers { site_pages, shell_pages, both };

// A shell command as the permission layer sees it: the name that a page calls, and who may call it.
struct CommandAccess {
  std::string name;
  Callers callers;
};

// What a capability grants, before it is resolved into the grant tables.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// The registry: the shell's own group ("allow-<command>" and "deny-<command>" for each of `commands`, underscores as
// hyphens), the framework's built-in command groups and the self-updater's group `updater`, none of which the shell
// grants. Any thread.
framework::bridge::PermissionRegistry shell_permission_registry(std::span<const CommandAccess> commands);

// The shell's capabilities, one for each kind of callers that a command of `commands` has, in the order both, site
// pages, shell pages: the window "main"; local pages unless site pages only; remote pages under `site_origin` + "/*"
// unless shell pages only; the allow permission of each of those commands.
std::vector<Capability> shell_capabilities(std::string_view site_origin, std::span<const CommandAccess> commands);

// Resolves `capability` against `registry` into the allowed and denied tables. Fails on an unknown permission or
// set, or on a window or URL pattern that does not compile. Any thread.
Result<framework::bridge::PermissionGrants> resolve_capability(const framework::bridge::PermissionRegistry& registry,
                                                               const Capability& capability);

// resolve_capability() for each of `capabilities`, the grants of all of them together. Any thread.
Result<framework::bridge::PermissionGrants> resolve_capabilities(const framework::bridge::PermissionRegistry& registry,
                                                                 std::span<const Capability> capabilities);

}  // namespace ervo::config
