/*
 * Builds a release manifest as JSON text and accepts it only if the updater's own code does.
 * build_manifest checks the release-wide fields, then each platform's key, URL and signature, then
 * that platform's deltas, and stops at the first failure with a message. The version used for
 * signatures and output is the parsed one, written back as text, not the string given. The
 * finished text is measured and passed to read_back, so what is returned has already been through
 * the shell's parser.
 */
#include "release/release_manifest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "config/build_settings.hpp"
#include "core/semver/semver.hpp"
#include "core/text.hpp"
#include "release/base64_encode.hpp"
#include "update/check/check.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/check/manifest.hpp"
#include "update/check/rfc3339.hpp"
#include "update/check/rollout.hpp"
#include "update/package_manager.hpp"
#include "update/updater.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::release {
namespace {

// The identification values a shell build can carry (the updater names its operating system and processor that
// way, and the packaging step records one of these installer kinds, or "unknown" for none).
struct TargetInstallers {
  const char* target;
  std::vector<const char*> bundle_types;
};
// Adding a target or installer here widens what check_platform_key accepts, because
// known_platform_keys expands this table.
const std::vector<TargetInstallers>& shell_targets() {
  static const std::vector<TargetInstallers> targets = {
      {"windows", {"unknown", "nsis", "msi"}},
      {"linux", {"unknown", "deb", "rpm", "appimage"}},
  };
  return targets;
}
constexpr const char* kArchs[] = {"x86_64", "aarch64", "i686", "armv7", "riscv64"};

// `what` names the signed file in messages ("platform `KEY`").
Status check_signature(const std::string& what, const std::string& signature_file_text,
                       const std::shared_ptr<const std::vector<std::uint8_t>>& artifact, const std::string& version,
                       const std::string& pubkey) {
  // verify_artifact gets the signature in the same encoding the manifest carries: base64 around
  // the whole signature file.
  const std::string signature = encode_base64(signature_file_text);
  // The shell's own verdict, with the signed version required: a release this tool writes names its version.
  if (!artifact) return fail(what + ": no artifact to check the signature on");
  auto verified = update::verify_artifact(pubkey, signature, *artifact, version, true);
  if (!verified) return fail(what + ": " + verified.error().message);
  return {};
}

Status check_url(const std::string& what, const std::string& url) {
  if (auto parsed = update::parse_absolute_url(url); !parsed) {
    return fail(what + ": the URL " + text::json_quote(url) + " does not parse: " + parsed.error().message);
  }
  // Besides being wrong in a manifest, invalid UTF-8 would make nlohmann's dump() throw instead of
  // returning an error.
  if (!text::is_valid_utf8(url)) return fail(what + ": the URL is not valid UTF-8");
  return {};
}

// The entry's `deltas`: each patch's signature is checked on the patch, for the release's version.
Result<nlohmann::ordered_json> delta_entries(const PlatformRelease& platform, const semver::Version& version,
                                             const std::string& pubkey) {
  if (platform.deltas.size() > kMaxDeltasPerRelease) {
    return fail("platform `" + platform.key + "`: " + std::to_string(platform.deltas.size()) +
                " deltas, more than the " + std::to_string(kMaxDeltasPerRelease) + " a shell reads");
  }
  nlohmann::ordered_json deltas = nlohmann::ordered_json::array();
  // Holds the parsed versions written back as text, so duplicates are judged on that form and not
  // on the spelling given.
  std::set<std::string> froms;
  for (const DeltaRelease& delta : platform.deltas) {
    const std::string what = "platform `" + platform.key + "`, delta from " + text::json_quote(delta.from);
    auto from = semver::parse(delta.from);
    if (!from) return fail(what + ": not a SemVer 2.0.0 version: " + from.error().message);
    // Equal precedence is refused too. For release 1.2.0, a delta from 1.2.0-rc.1 is accepted
    // because a pre-release ranks lower, while 1.2.0+5 is refused because build metadata does not
    // count.
    if (semver::compare_precedence(*from, version) >= 0) {
      return fail(what + ": not a version earlier than the release " + version.to_string());
    }
    if (!froms.insert(from->to_string()).second) return fail(what + ": given twice");
    if (auto url = check_url(what, delta.url); !url) return std::unexpected(url.error());
    if (auto signed_ok = check_signature(what, delta.signature_file_text, delta.patch, version.to_string(), pubkey);
        !signed_ok) {
      return std::unexpected(signed_ok.error());
    }
    // The library turns a list made up of two-item lists, each starting with a string, into an
    // object, so this appends one object with three members.
    deltas.push_back(
        {{"from", from->to_string()}, {"url", delta.url}, {"signature", encode_base64(delta.signature_file_text)}});
  }
  return deltas;
}

// The text read back with the shell's reader must give exactly what was meant.
Status read_back(const std::string& text, const ManifestInput& input, const semver::Version& version) {
  auto document = update::parse_json_document(text);
  if (!document) return fail("the shell cannot parse the manifest: " + document.error().message);
  auto manifest = update::read_manifest(*document);
  if (!manifest) return fail("the shell cannot read the manifest: " + manifest.error().message);
  // The order of the && terms matters: `platforms` is tested for presence before its size is read.
  // A manifest without a rollout is expected to read back as kFullRollout.
  bool same = manifest->version == version && manifest->platforms &&
              manifest->platforms->size() == input.platforms.size() && manifest->notes == input.notes &&
              manifest->rollout_percent == input.rollout_percent.value_or(update::kFullRollout);
  for (const PlatformRelease& platform : input.platforms) {
    // Leaving at the first difference also protects the lookup below, which would otherwise
    // dereference `platforms` when it is absent.
    if (!same) break;
    const auto found = manifest->platforms->find(platform.key);
    same = found != manifest->platforms->end() && found->second.url == platform.url &&
           found->second.signature == encode_base64(platform.signature_file_text);
  }
  if (!same) return fail("the shell reads the manifest differently from what was written");
  return {};
}

}  // namespace

// Expands every target, processor and installer kind into the keys the updater would ask for: (3 +
// 4) installer kinds times 5 processors is 35 combinations before the package-manager ones are
// skipped. Several combinations may give the same key; the set drops repeats and leaves the result
// sorted, which check_platform_key needs.
std::vector<std::string> known_platform_keys() {
  std::set<std::string> keys;
  for (const TargetInstallers& target : shell_targets()) {
    for (const char* arch : kArchs) {
      for (const char* bundle_type : target.bundle_types) {
        // A shell that the package manager updates asks for no update at all.
        if (update::updated_by_package_manager(bundle_type)) continue;
        for (std::string& key : update::platform_keys({target.target, arch, bundle_type})) keys.insert(std::move(key));
      }
    }
  }
  return {keys.begin(), keys.end()};
}

Status check_platform_key(const std::string& key) {
  // Computed on the first call and kept, since the tables it comes from are constant.
  static const std::vector<std::string> known = known_platform_keys();
  // binary_search is only correct on a sorted list, so known_platform_keys must keep returning
  // one.
  if (std::binary_search(known.begin(), known.end(), key)) return {};
  return fail("the platform key `" + key +
              "` is never asked for by the shell; keys are TARGET-ARCH or TARGET-ARCH-INSTALLER, for example "
              "windows-x86_64-nsis, windows-x86_64-msi, windows-x86_64, linux-x86_64");
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{unix_seconds}};
  // floor rounds toward the past, so the time of day is never negative. 90061 is day 1 plus
  // 01:01:01, giving 1970-01-02T01:01:01Z, and -1 gives 1969-12-31T23:59:59Z.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

Result<std::string> build_manifest(const ManifestInput& input, std::int64_t now_unix_seconds) {
  auto version = update::parse_manifest_version(input.version);
  if (!version) {
    return fail("the version " + text::json_quote(input.version) +
                " is not a SemVer 2.0.0 version: " + version.error().message);
  }
  // Checked here because dump() below throws on a string that is not valid UTF-8.
  if (!text::is_valid_utf8(input.notes)) return fail("the release notes are not valid UTF-8");
  // A date that was passed in is written unchanged once it parses; the generated one goes through
  // the same parser.
  const std::string pub_date = input.pub_date ? *input.pub_date : rfc3339_utc(now_unix_seconds);
  if (auto parsed = update::parse_rfc3339(pub_date); !parsed) {
    return fail("invalid value for `pub_date`: " + parsed.error().message);
  }
  if (input.platforms.empty()) return fail("no --platform given; a manifest needs at least one");
  // Both ends are allowed, so 0 is a valid percentage. An absent value skips the check and is not
  // the same as 0.
  if (input.rollout_percent && (*input.rollout_percent < 0 || *input.rollout_percent > update::kFullRollout)) {
    return fail("the rollout percent " + std::to_string(*input.rollout_percent) + " is not from 0 to 100");
  }

  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const PlatformRelease& platform : input.platforms) {
    if (auto known = check_platform_key(platform.key); !known) return std::unexpected(known.error());
    // Without this test the assignment at the end of the loop would silently replace the earlier
    // entry.
    if (platforms.contains(platform.key)) return fail("the platform `" + platform.key + "` is given twice");
    const std::string what = "platform `" + platform.key + "`";
    if (auto url = check_url(what, platform.url); !url) return std::unexpected(url.error());
    if (auto signed_ok = check_signature(what, platform.signature_file_text, platform.artifact, version->to_string(),
                                         input.pubkey_setting);
        !signed_ok) {
      return std::unexpected(signed_ok.error());
    }
    nlohmann::ordered_json entry = {{"url", platform.url}, {"signature", encode_base64(platform.signature_file_text)}};
    // The member is left out, not written as an empty array, when a platform has no deltas.
    if (!platform.deltas.empty()) {
      auto deltas = delta_entries(platform, *version, input.pubkey_setting);
      if (!deltas) return std::unexpected(deltas.error());
      entry["deltas"] = std::move(*deltas);
    }
    // Stored only after all of the platform's checks pass. ordered_json keeps insertion order, so
    // platforms appear in the order given.
    platforms[platform.key] = std::move(entry);
  }

  nlohmann::ordered_json manifest = {
      {"version", version->to_string()}, {"notes", input.notes}, {"pub_date", pub_date}, {"platforms", platforms}};
  // Written only when a percentage was given; even an explicit 100 gets its own member.
  if (input.rollout_percent) manifest["rollout"] = {{"percent", *input.rollout_percent}};
  std::string text = manifest.dump(2) + "\n";
  // The size counted is that of the final text, including the two-space indentation and the
  // closing newline.
  if (text.size() > update::max_manifest_bytes()) {
    return fail("the manifest is " + std::to_string(text.size()) + " bytes, larger than the shell's maximum of " +
                config::build_settings().max_manifest_size_text);
  }
  // Runs last, on the exact string that is returned; a change to the text after this point would
  // go out unchecked.
  if (auto same = read_back(text, input, *version); !same) return std::unexpected(same.error());
  return text;
}

}  // namespace ervo::release
