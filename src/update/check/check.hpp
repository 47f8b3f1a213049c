// The update check: asks the endpoints for the release manifest and decides whether a newer release is offered for
// this platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/semver/semver.hpp"
#include "os/error.hpp"
#include "update/check/manifest.hpp"
#include "update/check/rfc3339.hpp"
#include "update/updater.hpp"

namespace ervo::update {

// What the check yields for a newer release; the input of download_and_install().
struct OfferedUpdate {
  std::string version;  // the manifest's version in SemVer form, leading "v" removed
  semver::Version version_value;
  std::string url;        // the artifact address of the chosen platform key
  std::string signature;  // minisign signature text (base64 of the .sig file)
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as written
  std::optional<DateTime> pub_date_value;
  std::string platform_key;  // the key that was found (the first key tried for a flat manifest)
  // The chosen entry's patches that rebuild this artifact from an earlier version's (none for a flat manifest).
  std::vector<DeltaEntry> deltas;
};

// An endpoint address with its markers replaced, in this order: "%7B%7Bcurrent_version%7D%7D",
// "%7B%7Btarget%7D%7D", "%7B%7Barch%7D%7D", "%7B%7Bbundle_type%7D%7D", "{{current_version}}", "{{target}}",
// "{{arch}}", "{{bundle_type}}" (the version percent-encoded). Any thread.
std::string expand_endpoint(std::string_view endpoint, const semver::Version& current,
                            const Identification& identification);

// The version rule: strictly newer (build metadata taking part), or, with `allow_downgrades`, different in any part.
bool is_update_available(const semver::Version& current, const semver::Version& offered, bool allow_downgrades);

// The check: one GET per endpoint, in order, until one gives a manifest or ends the check; then the version rule, the
// manifest's rollout against the updater's rollout number, and the platform lookup. Nothing when no newer release is
// offered. Blocks the calling thread while it waits on the network (no time limit); runs on the update task's worker
// thread.
Result<std::optional<OfferedUpdate>> check_for_update(const Updater& updater);

// The largest manifest body the check reads (the build setting ERVO_UPDATER_MAX_MANIFEST_BYTES), and the detail of
// the error that refuses a larger one: "the manifest is larger than its maximum of 16 MiB". Any thread.
std::uint64_t max_manifest_bytes();
std::string manifest_too_large_message();

// The User-Agent of the updater's requests: "ervo-updater/" and the version of the build. Any thread.
std::string updater_user_agent();

}  // namespace ervo::update
