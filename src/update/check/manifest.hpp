// The release manifest that the update endpoint serves, and the strict JSON reading it needs.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/semver/semver.hpp"
#include "update/check/rfc3339.hpp"

namespace ervo::update {

// A parsed JSON text that remembers which object members were given more than once (the value keeps the last).
struct JsonDocument {
  struct Duplicate {
    std::vector<std::string> path;  // member names (array indices as decimal text) leading to the object
    std::string key;
  };
  nlohmann::ordered_json value;
  std::vector<Duplicate> duplicates;  // in document order
};

// Parses `text` as one JSON value (RFC 8259, UTF-8). The error message is the JSON parser's. Any thread.
Result<JsonDocument> parse_json_document(std::string_view text);

struct PlatformEntry {
  std::string url;  // absolute URL
  std::string signature;
};

struct Manifest {
  semver::Version version;  // leading "v" characters removed before parsing
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as written
  std::optional<DateTime> pub_date_value;
  // Platform form when present (even when empty); flat form otherwise, and then `url` and `signature` are set.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads a manifest: an object with the members `version` (alias `name`), `notes`, `pub_date`, `platforms`, `url` and
// `signature`, or an array holding those six values in that order. Error messages name the member, for example
// "missing field `version`", "duplicate field `version`", "invalid value for `pub_date`: ...", or "the `signature`
// field was not set on the updater response". Any thread.
Result<Manifest> read_manifest(const JsonDocument& document);

// Parses a version as the manifest writes it: leading "v" characters removed, the rest SemVer 2.0.0.
Result<semver::Version> parse_manifest_version(std::string_view text);

}  // namespace ervo::update
