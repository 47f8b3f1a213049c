// The release manifest that the update endpoint serves, and the strict JSON reading it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/semver/semver.hpp"
#include "os/error.hpp"
#include "update/check/rfc3339.hpp"

namespace ervo::update {

// The parts of a JSON text that a manifest can use, read in one pass. Kept: the top-level value; of a top-level object
// its members `version`, `name`, `notes`, `pub_date`, `platforms`, `url`, `signature` and `rollout` (of `rollout` its
// member `percent`; of a top-level array its
// first seven elements, and its length); every member of `platforms` (object member or fourth array element); of each
// platform entry its members `url`, `signature` and `deltas` (of an array entry its first three elements); of an
// entry's `deltas` array its first kMaxDeltasPerEntry elements, and of each of those objects its members `from`,
// `url` and `signature`. Any other value is checked as JSON and dropped; a container that is kept where a string is
// expected keeps only its type, not its contents. Members given more than once are recorded only in the top level,
// `rollout`, `platforms` and its entries; the value keeps the last. A delta object with a member given more than
// once is kept as null.
struct JsonDocument {
  struct Duplicate {
    // {} for the top level, {platforms} for `platforms`, {platforms, key} for an entry, {rollout} for `rollout`
    std::vector<std::string> path;
    std::string key;
  };
  nlohmann::json value;
  std::size_t root_array_size = 0;    // the number of elements of a top-level array
  std::vector<Duplicate> duplicates;  // in document order
};

// Containers nest at most this deep (a manifest needs 3); a deeper text is refused as it is read.
inline constexpr std::size_t kMaxJsonDepth = 64;

// A `platforms` object holds at most this many members (a release has a few), each named by at most this many bytes
// (a key reads "<target>-<arch>[-<kind>]"); one with more is refused as it is read, "the `platforms` object has more
// than 4096 entries" or "a key of the `platforms` object is longer than 1024 bytes".
inline constexpr std::size_t kMaxPlatformEntries = 4096;
inline constexpr std::size_t kMaxPlatformKeyBytes = 1024;

// An artifact address (`url`) is at most this long; a longer one is refused with "invalid value for field `url`...:
// the address is longer than the 65536 bytes an update accepts".
inline constexpr std::size_t kMaxArtifactUrlBytes = 65536;

// A platform entry's `deltas` keeps at most this many patches (a release has one per earlier version it serves);
// the elements after them are checked as JSON and dropped.
inline constexpr std::size_t kMaxDeltasPerEntry = 64;

// A text as it arrives, in pieces of up to 1 MiB (small arrivals are joined): the parser takes it piece by piece and
// frees each piece once read, so that the text and what is read from it are not held in full at the same time.
class ReceivedText {
 public:
  void append(std::string_view piece);
  std::uint64_t size() const { return size_; }

 private:
  friend Result<JsonDocument> parse_json_document(ReceivedText&& text);
  std::deque<std::string> pieces_;
  std::uint64_t size_ = 0;
};

// Parses `text` as one JSON value (RFC 8259, UTF-8) in time and memory linear in its length. The error message is the
// JSON parser's, "nesting depth exceeds the maximum of 64", or the `platforms` bound's. Any thread.
Result<JsonDocument> parse_json_document(std::string_view text);
// The same for a received text, which is used up.
Result<JsonDocument> parse_json_document(ReceivedText&& text);

// A patch that rebuilds a platform entry's artifact from the artifact of an earlier version (`deltas`).
struct DeltaEntry {
  semver::Version from;   // the version whose artifact the patch applies to, leading "v" removed
  std::string url;        // absolute http or https URL, serialized
  std::string signature;  // minisign signature text of the patch file (base64 of the .sig file)
};

struct PlatformEntry {
  std::string url;  // absolute URL, serialized
  std::string signature;
  // The entry's `deltas` that the shell can use, in document order: an element that is not an object of the three
  // strings, whose `from` is not a version or whose `url` is not an http or https address the shell accepts, and
  // every element of a `deltas` that is not an array or that the entry gives twice, is left out without an error.
  std::vector<DeltaEntry> deltas;
};

struct Manifest {
  semver::Version version;  // leading "v" characters removed before parsing
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as written
  std::optional<DateTime> pub_date_value;
  // Platform form when present (even when empty); flat form otherwise, and then `url` and `signature` are set.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;  // serialized
  std::optional<std::string> signature;
  // `rollout` → `percent`: the share of installations, 0 to 100, that are offered this release (100 when absent).
  int rollout_percent = 100;
};

// Reads a manifest: an object with the members `version` (alias `name`), `notes`, `pub_date`, `platforms`, `url`,
// `signature` and `rollout`, or an array holding the first six in that order. Error messages name the member, for
// example "missing field `version`", "duplicate field `version`", "invalid value for `pub_date`: ...", or "the
// `signature` field was not set on the updater response". Any thread.
Result<Manifest> read_manifest(const JsonDocument& document);
// The same for a document given up: its strings are moved into the manifest, not copied.
Result<Manifest> read_manifest(JsonDocument&& document);

// Parses a version as the manifest writes it: leading "v" characters removed, the rest SemVer 2.0.0.
Result<semver::Version> parse_manifest_version(std::string_view text);

}  // namespace ervo::update
