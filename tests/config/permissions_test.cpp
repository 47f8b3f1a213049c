// The permission layer over the shell's own registry and capabilities, built from its command table: resolution by
// (command, window, origin).
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bridge/permissions.hpp"
#include "commands/command_table.hpp"

namespace {

using ervo::config::Callers;
using ervo::config::Capability;
using ervo::config::CommandAccess;
using ervo::config::resolve_capabilities;
using ervo::config::resolve_capability;
using ervo::config::shell_capabilities;
using ervo::framework::bridge::CallOrigin;
using ervo::framework::bridge::PermissionGrants;
using ervo::framework::bridge::PermissionRegistry;
using ervo::framework::bridge::resolve_access;

// Keeps the rows in a function-local static: the table is read on the first call, and the returned
// reference stays valid until the program ends. The registry, the capabilities and the expected
// values below all come from these same rows.
const std::vector<CommandAccess>& shell_commands() {
  static const std::vector<CommandAccess> access =
      ervo::commands::command_access(ervo::commands::shell_commands("https://studio.example"));
  return access;
}

// Builds a new registry on each call, from the same rows that the capabilities are made of, so
// that a permission named in a capability can be found in the registry.
PermissionRegistry shell_permission_registry() { return ervo::config::shell_permission_registry(shell_commands()); }

// The shell's capability for the commands that both kinds of pages may call.
Capability shell_capability(std::string_view site_origin) {
  // The list of capabilities lives only as long as this loop, so the match is returned as a copy.
  // Both conditions are needed: a capability for site pages only has local unset, and one for
  // shell pages only has no remote URLs.
  for (Capability& capability : shell_capabilities(site_origin, shell_commands())) {
    if (capability.local && !capability.remote_urls.empty()) return capability;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, which still has to
  // return a value. The caller goes on with an empty capability.
  ADD_FAILURE() << "no capability for both kinds of pages";
  return Capability{};
}

// Resolves one capability alone. If that fails, the test is marked as failed and gets empty
// grants, so callers need no check of their own; expectations that a call is refused would still
// hold on those empty grants, and the recorded failure is what shows the problem.
PermissionGrants grants_of(const Capability& capability) {
  auto grants = resolve_capability(shell_permission_registry(), capability);
  EXPECT_TRUE(grants) << (grants ? "" : grants.error().message);
  return grants ? std::move(*grants) : PermissionGrants{};
}

// The grants of all of the shell's capabilities, as the configuration resolves them.
const PermissionGrants& shell_grants() {
  // The lambda runs once, on the first call, and later callers share its result. A failure to
  // resolve is therefore reported in whichever test asks first, while the others see empty grants.
  static const PermissionGrants grants = [] {
    auto resolved = resolve_capabilities(shell_permission_registry(),
                                         shell_capabilities("https://studio.example", shell_commands()));
    EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message);
    return resolved ? std::move(*resolved) : PermissionGrants{};
  }();
  return grants;
}

// The address is handed over unparsed, which lets the table below pass text that is no URL, or no
// text at all.
CallOrigin remote(std::string address) { return CallOrigin{false, std::move(address)}; }
const CallOrigin kLocal{true, "ervo://localhost/index.html"};

// One call and whether it is let through. The name becomes part of the test's name, so it has to
// be unique in the table and made of letters, digits and underscores.
struct AccessCase {
  const char* name;
  std::string command;
  std::string window;
  CallOrigin origin;
  bool admitted;
};

// Carries the parameter and no state. Its cases run under the suite name Table/ShellGrants, apart
// from the plain TEST named ShellGrants further down.
class ShellGrants : public testing::TestWithParam<AccessCase> {};

// The window's label is passed for the webview too, as for a window whose one webview bears the
// same label.
TEST_P(ShellGrants, AdmitExactlyTheSiteAndLocalPagesOfMain) {
  const AccessCase& c = GetParam();
  const auto entries = resolve_access(shell_grants(), c.command, c.window, c.window, c.origin);
  // A call is admitted when at least one entry matches; an empty result is the refusal.
  EXPECT_EQ(!entries.empty(), c.admitted);
  // An entry that matched must belong to the caller's own context: a local page may not get in
  // through a remote entry, nor a site page through a local one. For refused calls the loop has
  // nothing to check.
  for (const auto* entry : entries) EXPECT_EQ(entry->context.local, c.origin.local);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellGrants,
    testing::Values(
        AccessCase{"studio_page", "bench_report", "main", remote("https://studio.example/studio"), true},
        AccessCase{"studio_page_open", "open_external", "main", remote("https://studio.example/studio"), true},
        AccessCase{"root", "bench_report", "main", remote("https://studio.example/"), true},
        AccessCase{"no_path", "open_external", "main", remote("https://studio.example"), true},
        AccessCase{"deep_path_query_fragment", "bench_report", "main",
                   remote("https://studio.example/a/b/c.html?x=1&y=%20#frag"), true},
        AccessCase{"default_port_written", "open_external", "main", remote("https://studio.example:443/x"), true},
        AccessCase{"upper_case_host_normalised", "bench_report", "main", remote("https://STUDIO.example/x"), true},
        AccessCase{"userinfo", "bench_report", "main", remote("https://user:pw@studio.example/x"), true},
        AccessCase{"http", "bench_report", "main", remote("http://studio.example/studio"), false},
        AccessCase{"http_open", "open_external", "main", remote("http://studio.example/studio"), false},
        AccessCase{"other_port", "bench_report", "main", remote("https://studio.example:8443/studio"), false},
        AccessCase{"subdomain", "open_external", "main", remote("https://sub.studio.example/studio"), false},
        AccessCase{"suffix_host", "bench_report", "main", remote("https://studio.example.evil/"), false},
        AccessCase{"userinfo_trick", "bench_report", "main", remote("https://studio.example@evil.test/"), false},
        AccessCase{"other_site", "bench_report", "main", remote("https://other.test/studio"), false},
        AccessCase{"trailing_dot_host", "bench_report", "main", remote("https://studio.example./"), false},
        AccessCase{"not_a_url", "bench_report", "main", remote("not a url"), false},
        AccessCase{"empty_address", "bench_report", "main", remote(""), false},
        AccessCase{"local_page", "bench_report", "main", kLocal, true},
        AccessCase{"local_page_open", "open_external", "main", kLocal, true},
        AccessCase{"other_window_remote", "bench_report", "second", remote("https://studio.example/"), false},
        AccessCase{"other_window_local", "open_external", "second", kLocal, false},
        AccessCase{"window_label_case", "bench_report", "Main", kLocal, false},
        AccessCase{"window_label_prefix", "bench_report", "main2", kLocal, false},
        AccessCase{"empty_window_label", "bench_report", "", kLocal, false},
        AccessCase{"command_case", "Bench_report", "main", remote("https://studio.example/"), false},
        AccessCase{"command_space", "bench_report ", "main", kLocal, false},
        AccessCase{"updater_check", "plugin:updater|check", "main", remote("https://studio.example/"), false},
        AccessCase{"updater_check_local", "plugin:updater|check", "main", kLocal, false},
        AccessCase{"window_builtin", "plugin:window|close", "main", kLocal, false},
        AccessCase{"unknown", "open", "main", kLocal, false}),
    [](const testing::TestParamInfo<AccessCase>& param_info) { return std::string(param_info.param.name); });

// Every command of the table, with a local entry unless site pages only and a remote one unless shell pages only.
TEST(ShellGrants, HoldExactlyTheTablesCommandsWithTheirCallersEntries) {
  const PermissionGrants& grants = shell_grants();
  EXPECT_TRUE(grants.denied.empty());
  // The equal count, together with the lookup of each name below, shows that nothing beyond the
  // table was granted.
  ASSERT_EQ(grants.allowed.size(), shell_commands().size());
  for (const CommandAccess& command : shell_commands()) {
    // Fatal, because at() on the next line would throw for a missing name.
    ASSERT_TRUE(grants.allowed.contains(command.name)) << command.name;
    const auto& entries = grants.allowed.at(command.name);
    const bool local = command.callers != Callers::site_pages;
    // Until the end of the loop body this flag hides the helper function of the same name.
    const bool remote = command.callers != Callers::shell_pages;
    // Two entries for a command of both kinds of pages, otherwise one. Fatal as well, since
    // front() and back() need an entry to exist.
    ASSERT_EQ(entries.size(), (local ? 1u : 0u) + (remote ? 1u : 0u)) << command.name;
    // The local entry comes before the remote one. With a single entry, front() and back() are the
    // same element, and just one of the two branches looks at it.
    if (local) {
      EXPECT_TRUE(entries.front().context.local);
    }
    if (remote) {
      EXPECT_FALSE(entries.back().context.local);
      // The pattern is dereferenced next, so a missing one has to end the test here.
      ASSERT_TRUE(entries.back().context.url_pattern);
      EXPECT_EQ(entries.back().context.url_pattern->text, "https://studio.example/*");
    }
    // With no webview patterns, the window label "main" is the one way in, whatever the webview is
    // called.
    for (const auto& entry : entries) {
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].text, "main");
      EXPECT_TRUE(entry.webviews.empty());
      EXPECT_FALSE(entry.scope);
    }
  }
}

// A deny permission of the same context wins over the allow permission; other commands are unaffected.
TEST(Resolution, DenyBeforeAllow) {
  Capability capability = shell_capability("https://studio.example");
  // The deny permission takes over the windows and contexts of the capability it is added to, here
  // local pages and the site, which is why both origins are tried below.
  capability.permissions.push_back("deny-bench-report");
  const PermissionGrants grants = grants_of(capability);
  for (const CallOrigin& origin : {kLocal, remote("https://studio.example/")}) {
    EXPECT_TRUE(resolve_access(grants, "bench_report", "main", "main", origin).empty());
    EXPECT_FALSE(resolve_access(grants, "open_external", "main", "main", origin).empty());
  }
}

// A deny granted only for local pages leaves remote calls admitted.
TEST(Resolution, DenyOnlyInItsOwnContext) {
  Capability allow = shell_capability("https://studio.example");
  Capability deny_local;
  deny_local.windows = {"main"};
  // With no remote URLs set, what this capability denies applies to local pages alone.
  deny_local.local = true;
  deny_local.permissions = {"deny-open-external"};
  PermissionGrants grants = grants_of(allow);
  const PermissionGrants denied = grants_of(deny_local);
  // Joins the two results by hand: the allowed entries of the first capability with the denied
  // entries of the second. Each was resolved on its own, so neither could affect the other before
  // this line.
  grants.denied = denied.denied;
  EXPECT_TRUE(resolve_access(grants, "open_external", "main", "main", kLocal).empty());
  EXPECT_FALSE(resolve_access(grants, "open_external", "main", "main", remote("https://studio.example/x")).empty());
}

// The capability names no windows, so window "any" matches nothing and the webview label decides:
// "pane-1" fits "pane-*", "other" does not. One matching label of the two is enough.
TEST(Resolution, WebviewPatternAdmitsToo) {
  Capability capability;
  capability.webviews = {"pane-*"};
  capability.local = true;
  capability.permissions = {"allow-bench-report"};
  const PermissionGrants grants = grants_of(capability);
  EXPECT_FALSE(resolve_access(grants, "bench_report", "any", "pane-1", kLocal).empty());
  EXPECT_TRUE(resolve_access(grants, "bench_report", "any", "other", kLocal).empty());
}

TEST(Registry, GroupsAndSetsResolveToPluginCommands) {
  Capability capability;
  capability.windows = {"main"};
  capability.local = true;
  // The part before the colon names the group and "default" its default set. Identifiers without a
  // colon, such as "allow-bench-report", are looked up in the shell's group, whose name is empty.
  capability.permissions = {"updater:default", "framework:default"};
  const PermissionGrants grants = grants_of(capability);
  for (const char* command :
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:window|close", "plugin:path|join", "plugin:tray|set_icon"}) {
    EXPECT_FALSE(resolve_access(grants, command, "main", "main", kLocal).empty()) << command;
  }
  // The defaults of the plugin groups bring in none of the shell's own commands.
  EXPECT_TRUE(resolve_access(grants, "bench_report", "main", "main", kLocal).empty());
}

TEST(Registry, ShellGroupHasAllowAndDenyForEachCommand) {
  const auto registry = shell_permission_registry();
  // Fatal, because front() needs a group to exist. The shell's group is expected to be the first
  // one.
  ASSERT_FALSE(registry.groups.empty());
  const auto& shell = registry.groups.front();
  EXPECT_TRUE(shell.name.empty());
  EXPECT_TRUE(shell.sets.empty());
  EXPECT_FALSE(shell.default_set);
  std::vector<std::string> identifiers;
  for (const auto& permission : shell.permissions) identifiers.push_back(permission.identifier);
  // The allow permissions in the table's order, then the deny permissions; names with hyphens for underscores.
  std::vector<std::string> expected;
  for (const char* prefix : {"allow-", "deny-"}) {
    for (const CommandAccess& command : shell_commands()) {
      std::string identifier = prefix;
      // For example, "bench_report" gives "allow-bench-report" in the first pass and
      // "deny-bench-report" in the second.
      for (char c : command.name) identifier.push_back(c == '_' ? '-' : c);
      expected.push_back(identifier);
    }
  }
  EXPECT_EQ(identifiers, expected);
  // The expected list is derived from the table and would follow a renamed command. These
  // spelled-out names do not, so a rename fails here.
  for (const char* pinned : {"allow-bench-report", "allow-open-external", "deny-bench-report", "deny-open-external"}) {
    EXPECT_NE(std::find(identifiers.begin(), identifiers.end(), pinned), identifiers.end()) << pinned;
  }
  EXPECT_LT(std::find(identifiers.begin(), identifiers.end(), "allow-bench-report"),
            std::find(identifiers.begin(), identifiers.end(), "allow-open-external"));
}

// Commands of each kind of callers: the capabilities say "site pages only" and "shell pages only" as the rows do.
TEST(Capabilities, FollowTheCallersOfEachCommand) {
  // Rows made up for this test, so that each kind of callers occurs whatever the real table holds.
  const std::vector<CommandAccess> commands{
      {"bench_report", Callers::both}, {"site_only", Callers::site_pages}, {"shell_only", Callers::shell_pages}};
  const PermissionRegistry registry = ervo::config::shell_permission_registry(commands);
  const std::vector<Capability> capabilities = shell_capabilities("https://studio.example", commands);
  // The order is fixed: both kinds first, then site pages only, then shell pages only. The checks
  // below go by index and rely on it.
  ASSERT_EQ(capabilities.size(), 3u);
  EXPECT_EQ(capabilities[1].permissions, std::vector<std::string>{"allow-site-only"});
  EXPECT_FALSE(capabilities[1].local);
  EXPECT_EQ(capabilities[2].permissions, std::vector<std::string>{"allow-shell-only"});
  EXPECT_TRUE(capabilities[2].remote_urls.empty());
  auto grants = resolve_capabilities(registry, capabilities);
  ASSERT_TRUE(grants) << grants.error().message;
  const CallOrigin site = remote("https://studio.example/studio");
  const CallOrigin other = remote("https://other.test/studio");
  struct Expected {
    const char* command;
    bool site;
    bool local;
  };
  for (const Expected& e : {Expected{"bench_report", true, true}, Expected{"site_only", true, false},
                            Expected{"shell_only", false, true}}) {
    EXPECT_EQ(!resolve_access(*grants, e.command, "main", "main", site).empty(), e.site) << e.command;
    EXPECT_EQ(!resolve_access(*grants, e.command, "main", "main", kLocal).empty(), e.local) << e.command;
    // Another site and another window are refused for each of the three commands, whoever its
    // callers are.
    EXPECT_TRUE(resolve_access(*grants, e.command, "main", "main", other).empty()) << e.command;
    EXPECT_TRUE(resolve_access(*grants, e.command, "second", "second", kLocal).empty()) << e.command;
  }
}

// Without commands there is no capability at all, not one with an empty permission list. Resolving
// an empty list succeeds and grants nothing; it is not an error.
TEST(Capabilities, NoneWithoutCommands) {
  EXPECT_TRUE(shell_capabilities("https://studio.example", {}).empty());
  auto grants = resolve_capabilities(ervo::config::shell_permission_registry({}), {});
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants->allowed.empty());
}

struct BadCapabilityCase {
  const char* name;
  std::vector<std::string> permissions;
};

class BadCapability : public testing::TestWithParam<BadCapabilityCase> {};

// Starts from a capability that resolves and replaces its permissions, so the unknown identifier
// is the only thing that can make it fail. It calls resolve_capability directly, because grants_of
// would count the expected error as a test failure.
TEST_P(BadCapability, FailsToResolve) {
  Capability capability = shell_capability("https://studio.example");
  capability.permissions = GetParam().permissions;
  EXPECT_FALSE(resolve_capability(shell_permission_registry(), capability));
}

// One row for each step of the lookup: a name the shell's group lacks, a group that does not
// exist, and a known group without that permission.
INSTANTIATE_TEST_SUITE_P(Unknown, BadCapability,
                         testing::Values(BadCapabilityCase{"unknown_permission", {"allow-everything"}},
                                         BadCapabilityCase{"unknown_group", {"nope:allow-check"}},
                                         BadCapabilityCase{"unknown_in_group", {"updater:allow-nothing"}}),
                         [](const testing::TestParamInfo<BadCapabilityCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
