// libFuzzer target for what the update check reads from the network: the manifest (JSON with duplicate tracking,
// members, versions, platform entries), SemVer versions and RFC 3339 dates, and the update line any message becomes.
// Every input goes through all of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/semver/semver.hpp"
#include "core/text.hpp"
#include "update/check/manifest.hpp"
#include "update/check/rfc3339.hpp"
#include "update/update_line.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzz_version(std::string_view text) {
  auto version = ervo::semver::parse(text);
  if (!version) {
    check(!version.error().message.empty());
    return;
  }
  // The text form parses back to the same version, and a version is equal to itself in both orderings.
  const std::string written = version->to_string();
  check(written == text);
  auto again = ervo::semver::parse(written);
  check(again && *again == *version);
  check(ervo::semver::compare_precedence(*version, *again) == 0);
  check(ervo::semver::compare_including_build(*version, *again) == 0);
}

void fuzz_date(std::string_view text) {
  auto date = ervo::update::parse_rfc3339(text);
  if (!date) {
    check(!date.error().message.empty());
    return;
  }
  check(date->month >= 1 && date->month <= 12 && date->day >= 1 && date->day <= 31);
  check(date->hour <= 23 && date->minute <= 59 && date->second <= 60 && date->nanosecond < 1000000000u);
  check(date->offset_minutes > -24 * 60 && date->offset_minutes < 24 * 60);
  (void)date->unix_seconds();
}

void fuzz_manifest(std::string_view text) {
  auto document = ervo::update::parse_json_document(text);
  if (!document) return;
  auto manifest = ervo::update::read_manifest(*document);
  if (!manifest) {
    check(!manifest.error().message.empty());
    return;
  }
  auto version = ervo::semver::parse(manifest->version.to_string());
  check(version && *version == manifest->version);
  check(manifest->platforms.has_value() || (manifest->url.has_value() && manifest->signature.has_value()));
  check(manifest->pub_date.has_value() == manifest->pub_date_value.has_value());
}

// Whatever a server put into a message, the update line is one line of valid UTF-8.
void fuzz_update_line(std::string_view text) {
  const std::string line = ervo::update::update_line(text);
  check(line.starts_with("[update] "));
  check(ervo::text::is_valid_utf8(line));
  check(line.find_first_of("\n\r") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz_version(text);
  (void)ervo::update::parse_manifest_version(text);
  fuzz_date(text);
  fuzz_manifest(text);
  fuzz_update_line(text);
  return 0;
}
