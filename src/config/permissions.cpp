#include "config/permissions.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <utility>

#include "core/url/capability_pattern.hpp"
#include "core/url/glob.hpp"
#include "core/url/url.hpp"

namespace ervo::config {
namespace {

using framework::bridge::CompiledPattern;
using framework::bridge::ExecutionContext;
using framework::bridge::GrantEntry;
using framework::bridge::GrantTable;
using framework::bridge::Permission;
using framework::bridge::PermissionGrants;
using framework::bridge::PermissionGroup;
using framework::bridge::PermissionRegistry;
using framework::bridge::PermissionSet;

// "<prefix><command>" with underscores as hyphens.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string identifier(prefix);
  for (char c : command) identifier.push_back(c == '_' ? '-' : c);
  return identifier;
}

// Allow and deny permissions for each command of a group, named "allow-<command>" and "deny-<command>";
// `command_prefix` turns the command into the name that a page calls.
std::vector<Permission> allow_and_deny(std::string_view command_prefix, std::span<const std::string_view> commands) {
  std::vector<Permission> permissions;
  for (std::string_view prefix : {"allow-", "deny-"}) {
    for (std::string_view command : commands) {
      std::string identifier = permission_identifier(prefix, command);
      std::string called(command_prefix);
      called.append(command);
      Permission permission{identifier, {}, {}};
      (prefix == "allow-" ? permission.allows : permission.denies).push_back(std::move(called));
      permissions.push_back(std::move(permission));
    }
  }
  return permissions;
}

std::vector<std::string> allow_identifiers(const std::vector<Permission>& permissions) {
  std::vector<std::string> identifiers;
  for (const Permission& permission : permissions) {
    if (permission.identifier.starts_with("allow-")) identifiers.push_back(permission.identifier);
  }
  return identifiers;
}

// A built-in command group of the framework: its commands are called as "plugin:<name>|<command>", and its default
// set holds all of its allow permissions.
PermissionGroup builtin_group(std::string name, std::initializer_list<std::string_view> commands) {
  PermissionGroup group;
  group.permissions = allow_and_deny("plugin:" + name + "|", std::span(commands.begin(), commands.size()));
  group.sets.push_back({"default", allow_identifiers(group.permissions)});
  group.default_set = "default";
  group.name = std::move(name);
  return group;
}

PermissionGroup updater_group() {
  PermissionGroup group;
  group.name = "updater";
  constexpr std::string_view kCommands[] = {"check", "download", "install", "download_and_install"};
  group.permissions = allow_and_deny("plugin:updater|", kCommands);
  group.sets.push_back({"default", allow_identifiers(group.permissions)});
  group.default_set = "default";
  return group;
}

struct Lookup {
  const PermissionGroup* group;
  std::string_view identifier;
};

// "name:identifier" names a permission or set of the group `name`; a bare identifier one of the shell's own group
// (or, when a group of that name exists, its default set).
Lookup split_reference(const PermissionRegistry& registry, std::string_view reference) {
  std::string_view group_name;
  std::string_view identifier = reference;
  if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    group_name = reference.substr(0, colon);
    identifier = reference.substr(colon + 1);
  }
  for (const PermissionGroup& group : registry.groups) {
    if (group.name == group_name) return {&group, identifier};
  }
  for (const PermissionGroup& group : registry.groups) {
    if (!group.name.empty() && group.name == reference && group.default_set) return {&group, *group.default_set};
  }
  return {nullptr, identifier};
}

// Expands a permission reference into its permissions; sets may name permissions and sets of the same group, and
// other groups with their "name:" prefix.
Status expand_reference(const PermissionRegistry& registry, std::string_view reference,
                        std::vector<const Permission*>& out, int depth = 0) {
  if (depth > 16) return fail("permission set nesting too deep at " + std::string(reference));
  const Lookup lookup = split_reference(registry, reference);
  if (lookup.group == nullptr) return fail("unknown permission " + std::string(reference));
  for (const Permission& permission : lookup.group->permissions) {
    if (permission.identifier == lookup.identifier) {
      out.push_back(&permission);
      return {};
    }
  }
  for (const PermissionSet& set : lookup.group->sets) {
    if (set.identifier != lookup.identifier) continue;
    for (const std::string& member : set.permissions) {
      const bool qualified = member.find(':') != std::string::npos || lookup.group->name.empty();
      const std::string member_reference = qualified ? member : lookup.group->name + ":" + member;
      if (Status expanded = expand_reference(registry, member_reference, out, depth + 1); !expanded) return expanded;
    }
    return {};
  }
  return fail("unknown permission " + std::string(reference));
}

Result<CompiledPattern> compile_label_pattern(const std::string& text) {
  auto glob = url::Glob::compile(text);
  if (!glob) return std::unexpected(glob.error());
  return CompiledPattern{text, [glob = std::move(*glob)](std::string_view label) { return glob.matches(label); }};
}

Result<CompiledPattern> compile_remote_pattern(const std::string& text) {
  auto pattern = url::compile_capability_pattern(text);
  if (!pattern) return std::unexpected(pattern.error());
  // The address is matched as the URL Standard parses and normalises it; an address that does not parse never
  // matches.
  return CompiledPattern{text, [compiled = std::move(*pattern)](std::string_view address) {
                           auto parsed = url::parse(address);
                           return parsed && compiled.test(*parsed);
                         }};
}

Result<std::vector<CompiledPattern>> compile_label_patterns(const std::vector<std::string>& texts) {
  std::vector<CompiledPattern> patterns;
  for (const std::string& text : texts) {
    auto pattern = compile_label_pattern(text);
    if (!pattern) return std::unexpected(pattern.error());
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

void add_entries(GrantTable& table, const std::string& command, const std::vector<GrantEntry>& entries) {
  std::vector<GrantEntry>& list = table[command];
  list.insert(list.end(), entries.begin(), entries.end());
}

}  // namespace

PermissionRegistry shell_permission_registry(std::span<const CommandAccess> commands) {
  PermissionRegistry registry;
  PermissionGroup shell;
  std::vector<std::string_view> names;
  for (const CommandAccess& command : commands) names.push_back(command.name);
  shell.permissions = allow_and_deny("", names);
  registry.groups.push_back(std::move(shell));

  // The framework's built-in command groups, which the shell never grants.
  registry.groups.push_back(builtin_group("path", {"resolve", "join"}));
  registry.groups.push_back(builtin_group("event", {"listen", "emit"}));
  registry.groups.push_back(builtin_group("window", {"close", "set_title"}));
  registry.groups.push_back(builtin_group("webview", {"print", "set_zoom"}));
  registry.groups.push_back(builtin_group("app", {"version", "hide"}));
  registry.groups.push_back(builtin_group("image", {"from_bytes", "size"}));
  registry.groups.push_back(builtin_group("resources", {"close"}));
  registry.groups.push_back(builtin_group("menu", {"append", "popup"}));
  registry.groups.push_back(builtin_group("tray", {"set_icon", "set_tooltip"}));

  PermissionGroup framework_defaults;
  framework_defaults.name = "framework";
  framework_defaults.sets.push_back(
      {"default",
       {"path:default", "event:default", "window:default", "webview:default", "app:default", "image:default",
        "resources:default", "menu:default", "tray:default"}});
  framework_defaults.default_set = "default";
  registry.groups.push_back(std::move(framework_defaults));

  registry.groups.push_back(updater_group());
  return registry;
}

std::vector<Capability> shell_capabilities(std::string_view site_origin, std::span<const CommandAccess> commands) {
  std::vector<Capability> capabilities;
  for (Callers callers : {Callers::both, Callers::site_pages, Callers::shell_pages}) {
    Capability capability;
    capability.windows = {"main"};
    capability.local = callers != Callers::site_pages;
    if (callers != Callers::shell_pages) capability.remote_urls = {std::string(site_origin) + "/*"};
    for (const CommandAccess& command : commands) {
      if (command.callers == callers) capability.permissions.push_back(permission_identifier("allow-", command.name));
    }
    if (!capability.permissions.empty()) capabilities.push_back(std::move(capability));
  }
  return capabilities;
}

Result<PermissionGrants> resolve_capability(const PermissionRegistry& registry, const Capability& capability) {
  auto windows = compile_label_patterns(capability.windows);
  if (!windows) return std::unexpected(windows.error());
  auto webviews = compile_label_patterns(capability.webviews);
  if (!webviews) return std::unexpected(webviews.error());

  // One entry per execution context: local pages, then each remote URL pattern.
  std::vector<GrantEntry> entries;
  if (capability.local) entries.push_back(GrantEntry{ExecutionContext{true, std::nullopt}, *windows, *webviews, {}});
  for (const std::string& url : capability.remote_urls) {
    auto pattern = compile_remote_pattern(url);
    if (!pattern) return std::unexpected(pattern.error());
    entries.push_back(GrantEntry{ExecutionContext{false, std::move(*pattern)}, *windows, *webviews, {}});
  }

  PermissionGrants grants;
  for (const std::string& reference : capability.permissions) {
    std::vector<const Permission*> permissions;
    if (Status expanded = expand_reference(registry, reference, permissions); !expanded) {
      return std::unexpected(expanded.error());
    }
    for (const Permission* permission : permissions) {
      for (const std::string& command : permission->allows) add_entries(grants.allowed, command, entries);
      for (const std::string& command : permission->denies) add_entries(grants.denied, command, entries);
    }
  }
  return grants;
}

Result<PermissionGrants> resolve_capabilities(const PermissionRegistry& registry,
                                              std::span<const Capability> capabilities) {
  PermissionGrants grants;
  for (const Capability& capability : capabilities) {
    auto resolved = resolve_capability(registry, capability);
    if (!resolved) return std::unexpected(resolved.error());
    for (const auto& [command, entries] : resolved->allowed) add_entries(grants.allowed, command, entries);
    for (const auto& [command, entries] : resolved->denied) add_entries(grants.denied, command, entries);
  }
  return grants;
}

}  // namespace ervo::config
