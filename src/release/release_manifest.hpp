// The release manifest (latest.json) as the shell reads it, checked with the shell's own reader and verifier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace ervo::release {

// A patch that rebuilds a platform's artifact from the artifact of an earlier version (the entry's `deltas`).
struct DeltaRelease {
  std::string from;  // the earlier version, as given
  std::string url;
  std::string signature_file_text;                         // the patch's whole .sig file
  std::shared_ptr<const std::vector<std::uint8_t>> patch;  // to verify the signature on it
};

struct PlatformRelease {
  std::string key;  // e.g. "windows-x86_64-nsis"
  std::string url;
  std::string signature_file_text;  // the whole .sig file
  // The signed artifact, to verify the signature on it; shared by the platforms that offer the same file, so that
  // it is held in memory once.
  std::shared_ptr<const std::vector<std::uint8_t>> artifact;
  std::vector<DeltaRelease> deltas;
};

struct ManifestInput {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;  // RFC 3339; the current time when absent
  std::vector<PlatformRelease> platforms;
  std::string pubkey_setting;  // ERVO_UPDATER_PUBKEY form
  // The share of installations offered the release, 0 to 100 (0 halts it); no `rollout` member when absent.
  std::optional<int> rollout_percent;
};

// The most deltas a platform entry may carry: a shell reads no more of them.
inline constexpr std::size_t kMaxDeltasPerRelease = 64;

// Every platform key a shell of this repository asks for: the shell's own key rule applied to the operating
// systems, processor architectures and installer kinds it can be built for. Sorted.
std::vector<std::string> known_platform_keys();

// Fails, naming the key, unless `key` is one of known_platform_keys().
Status check_platform_key(const std::string& key);

// The current time as an RFC 3339 date-time in UTC, to the second ("2026-12-21T03:31:03Z").
std::string rfc3339_utc(std::int64_t unix_seconds);

// The manifest text, or the first reason the shell would not install from it: an unknown platform key, a platform
// given twice, a URL that does not parse, a `pub_date` that is no RFC 3339 date-time, notes that are not UTF-8, a
// rollout percent outside 0 to 100, or a
// signature that the shell would refuse for this version with this key (its messages), or a text longer than the
// shell's manifest limit (the build setting ERVO_UPDATER_MAX_MANIFEST_BYTES); of a delta, a `from` that is no SemVer
// version earlier than the release, given twice for the entry, a URL that does not parse, a patch signature the shell
// would refuse for this version, or more deltas in an entry than the shell reads (kMaxDeltasPerRelease). The text is
// read back with the shell's manifest reader before it is returned. Any thread.
Result<std::string> build_manifest(const ManifestInput& input, std::int64_t now_unix_seconds);

}  // namespace ervo::release
