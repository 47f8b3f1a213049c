/*
 * Reads the updater's JSON object into `UpdaterSettings`, stopping at the first error. The field
 * readers go through `member`, which settles the two spellings of a key and tells an absent key
 * from a present one. An absent key leaves the default in place, except for `pubkey`, which is
 * required. Endpoints are read first but validated last, because the check depends on one of the
 * flags.
 */
#include "update/updater_settings.hpp"

#include <optional>
#include <string_view>

#include "update/check/endpoint_url.hpp"
#include "update/json_type_name.hpp"

namespace ervo::update {
namespace {

using nlohmann::json;

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Messages carry the camel-case name even when the file used the kebab-case one: a number under
// `allow-downgrades` is reported for field `allowDowngrades`.
std::unexpected<Error> wrong_type(std::string_view field, std::string_view expected, const json& found) {
  return fail("invalid type for field `" + std::string(field) + "`: expected " + std::string(expected) + ", found " +
              json_type_name(found.type()));
}

// The value stored under `camel` or its kebab-case alias, or nothing when neither is present. Giving both is an
// error, as giving one key twice would be.
Result<std::optional<json>> member(const json& object, std::string_view camel, std::string_view kebab) {
  const auto by_camel = object.find(camel);
  // One-word keys such as `endpoints` pass the same spelling twice; without this test a single
  // entry would be found by both lookups and reported as a duplicate.
  const auto by_kebab = camel == kebab ? object.end() : object.find(kebab);
  if (by_camel != object.end() && by_kebab != object.end()) return fail("duplicate field `" + std::string(camel) + "`");
  if (by_camel != object.end()) return std::optional<json>(*by_camel);
  if (by_kebab != object.end()) return std::optional<json>(*by_kebab);
  return std::optional<json>();
}

Status read_bool(const json& object, std::string_view camel, std::string_view kebab, bool& out) {
  auto value = member(object, camel, kebab);
  if (!value) return std::unexpected(value.error());
  // Three levels are told apart here: `value` false is an error, `*value` empty is an absent key,
  // and `**value` is the JSON itself. A key set to null counts as present, so it fails the type
  // check below.
  if (!*value) return {};
  if (!(*value)->is_boolean()) return wrong_type(camel, "a boolean", **value);
  out = (*value)->get<bool>();
  return {};
}

Status read_string_list(const json& object, std::string_view camel, std::string_view kebab,
                        std::vector<std::string>& out) {
  auto value = member(object, camel, kebab);
  if (!value) return std::unexpected(value.error());
  if (!*value) return {};
  const json& list = **value;
  if (!list.is_array()) return wrong_type(camel, "a list of strings", list);
  // Collected aside and moved into `out` at the end, so a bad entry halfway through leaves `out`
  // as it was.
  std::vector<std::string> strings;
  for (const json& entry : list) {
    if (!entry.is_string()) return wrong_type(camel, "a list of strings, each a string", entry);
    strings.push_back(entry.get<std::string>());
  }
  out = std::move(strings);
  return {};
}

Result<WindowsInstallerSettings> read_windows(const json& object) {
  WindowsInstallerSettings windows;
  auto mode = member(object, "installMode", "install-mode");
  if (!mode) return std::unexpected(mode.error());
  // Without the key the mode stays `passive`, the default of `WindowsInstallerSettings`. The names
  // are compared exactly, so "Quiet" is rejected.
  if (*mode) {
    const json& value = **mode;
    if (!value.is_string()) return wrong_type("installMode", "a string", value);
    const auto& text = value.get_ref<const std::string&>();
    if (text == "basicUi") {
      windows.install_mode = InstallMode::basic_ui;
    } else if (text == "quiet") {
      windows.install_mode = InstallMode::quiet;
    } else if (text == "passive") {
      windows.install_mode = InstallMode::passive;
    } else {
      return fail("unknown variant `" + text +
                  "` for field `installMode`, expected one of `basicUi`, `quiet`, "
                  "`passive`");
    }
  }
  if (auto s = read_string_list(object, "installerArgs", "installer-args", windows.installer_args); !s) {
    return std::unexpected(s.error());
  }
  return windows;
}

Status validate_endpoint(const std::string& endpoint, bool insecure_transport_allowed) {
  auto url = parse_absolute_url(endpoint);
  if (!url) return fail("invalid updater endpoint `" + endpoint + "`: " + url.error().message);
  // An `http` endpoint passes only when `dangerousInsecureTransportProtocol` is true; `https`
  // passes either way.
  if (url->scheme != "https" && !insecure_transport_allowed) return fail(std::string(kInsecureEndpoint));
  return {};
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const json& settings) {
  // A configuration without updater settings arrives as null and is reported by the first thing it
  // lacks, the required key, rather than as a wrong type.
  if (settings.is_null()) return fail("missing field `pubkey`");
  if (!settings.is_object()) {
    return fail("invalid type for the updater settings: expected an object, found " + json_type_name(settings.type()));
  }
  UpdaterSettings out;

  // A missing or empty list is accepted here; `make_updater` is where having no endpoint becomes
  // an error.
  if (auto s = read_string_list(settings, "endpoints", "endpoints", out.endpoints); !s) {
    return std::unexpected(s.error());
  }

  auto pubkey = member(settings, "pubkey", "pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  if (!*pubkey) return fail("missing field `pubkey`");
  if (!(*pubkey)->is_string()) return wrong_type("pubkey", "a string", **pubkey);
  out.pubkey = (*pubkey)->get<std::string>();

  auto windows = member(settings, "windows", "windows");
  if (!windows) return std::unexpected(windows.error());
  // Null means the same as leaving `windows` out, unlike the other fields, where null is a type
  // error.
  if (*windows && !(*windows)->is_null()) {
    if (!(*windows)->is_object()) return wrong_type("windows", "an object", **windows);
    auto read = read_windows(**windows);
    if (!read) return std::unexpected(read.error());
    out.windows = std::move(*read);
  }

  // `target` refers to a field of `out`, so the loop below writes straight into the result and a
  // further flag needs only one more row.
  struct Flag {
    std::string_view camel;
    std::string_view kebab;
    bool& target;
  };
  const Flag flags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       out.dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", out.dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames", out.dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", "require-signed-version", out.require_signed_version},
      {"allowDowngrades", "allow-downgrades", out.allow_downgrades},
  };
  for (const Flag& flag : flags) {
    if (auto s = read_bool(settings, flag.camel, flag.kebab, flag.target); !s) return std::unexpected(s.error());
  }

  // Must follow the flag loop: before it, `dangerous_insecure_transport_protocol` is still false
  // and every endpoint that is not `https` would be refused.
  for (const std::string& endpoint : out.endpoints) {
    if (auto s = validate_endpoint(endpoint, out.dangerous_insecure_transport_protocol); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

}  // namespace ervo::update
