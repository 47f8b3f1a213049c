#include "update/check/manifest.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "update/check/endpoint_url.hpp"
#include "update/check/rollout.hpp"
#include "update/json_type_name.hpp"

namespace ervo::update {
namespace {

using nlohmann::json;

// Builds the kept parts of a JsonDocument from the parser's events (see manifest.hpp). Every container costs one
// frame while it is open, and no event looks at more than its own frame, so reading is linear in the text.
class ManifestSax {
 public:
  explicit ManifestSax(JsonDocument& document) : document_(document) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t&) { return put(json()); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    Frame& frame = frames_.back();
    // Every platform entry is kept, at some hundred bytes each besides its text: their number is bounded.
    if (frame.place == Place::platforms && ++frame.count > kMaxPlatformEntries) {
      error_ = "the `platforms` object has more than " + std::to_string(kMaxPlatformEntries) + " entries";
      return false;
    }
    // A key is copied into the entry, the manifest and the messages that name it.
    if (frame.place == Place::platforms && name.size() > kMaxPlatformKeyBytes) {
      error_ = "a key of the `platforms` object is longer than " + std::to_string(kMaxPlatformKeyBytes) + " bytes";
      return false;
    }
    frame.key_kept = frame.value && keeps_member(frame.place, name);
    if (frame.key_kept && frame.value->contains(name)) {
      // The same member again: recorded where the manifest looks for repeats, and the later value wins.
      if (frame.place == Place::delta) {
        frame.repeated = true;
      } else if (frame.place == Place::root) {
        document_.duplicates.push_back({{}, name});
      } else if (frame.place == Place::rollout) {
        document_.duplicates.push_back({{"rollout"}, name});
      } else if (frame.place == Place::platforms) {
        document_.duplicates.push_back({{platforms_name_}, name});
      } else {
        document_.duplicates.push_back({{platforms_name_, frame.entry_name}, name});
      }
    }
    frame.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    std::string message = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    error_ = std::move(message);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Where a container sits, as far as the manifest is concerned.
  enum class Place { root, platforms, entry, deltas, delta, rollout, other };

  struct Frame {
    json* value = nullptr;  // null: the container's contents are dropped
    Place place = Place::other;
    std::string key;         // the member being read, in an object
    bool key_kept = false;   // whether that member's value is kept
    std::size_t count = 0;   // elements seen so far, in an array; members, in `platforms`
    std::string entry_name;  // for an entry: its key in `platforms`
    bool repeated = false;   // for a delta: a member came twice
  };

  static bool keeps_member(Place place, std::string_view name) {
    switch (place) {
      case Place::root:
        return name == "version" || name == "name" || name == "notes" || name == "pub_date" || name == "platforms" ||
               name == "url" || name == "signature" || name == "rollout";
      case Place::platforms:
        return true;
      case Place::entry:
        return name == "url" || name == "signature" || name == "deltas";
      case Place::delta:
        return name == "from" || name == "url" || name == "signature";
      case Place::rollout:
        return name == "percent";
      case Place::deltas:
      case Place::other:
        break;
    }
    return false;
  }

  // How many leading elements an array keeps: enough for the manifest's array forms and for telling a longer one.
  static std::size_t kept_elements(Place place) {
    switch (place) {
      case Place::root:
        return 7;
      case Place::entry:
        return 3;
      case Place::deltas:
        return kMaxDeltasPerEntry;
      case Place::platforms:
      case Place::delta:
      case Place::rollout:
      case Place::other:
        break;
    }
    return 0;
  }

  // The place of a container that opens at the current position of the innermost open container.
  Place place_of_new_container() const {
    if (frames_.empty()) return Place::root;
    const Frame& parent = frames_.back();
    if (!parent.value) return Place::other;
    const bool in_object = parent.value->is_object();
    if (parent.place == Place::root) {
      const bool is_platforms = in_object ? parent.key == "platforms" : parent.count == 3;
      if (is_platforms) return Place::platforms;
      // Only the object form carries a rollout.
      return in_object && parent.key == "rollout" ? Place::rollout : Place::other;
    }
    if (parent.place == Place::platforms) return Place::entry;
    // Only an object entry carries deltas.
    if (parent.place == Place::entry && in_object && parent.key == "deltas") return Place::deltas;
    if (parent.place == Place::deltas) return Place::delta;
    return Place::other;
  }

  // Where the next value of the innermost container goes; null when it is dropped.
  json* slot() {
    if (frames_.empty()) return &document_.value;
    Frame& parent = frames_.back();
    if (!parent.value) return nullptr;
    if (parent.value->is_object()) return parent.key_kept ? &(*parent.value)[parent.key] : nullptr;
    const std::size_t index = parent.count++;
    if (parent.place == Place::root) document_.root_array_size = parent.count;
    if (index >= kept_elements(parent.place)) return nullptr;
    parent.value->push_back(json());
    return &parent.value->back();
  }

  bool put(json&& value) {
    if (json* target = slot()) *target = std::move(value);
    return true;
  }

  bool open(json&& empty) {
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = "nesting depth exceeds the maximum of " + std::to_string(kMaxJsonDepth);
      return false;
    }
    Frame frame;
    frame.place = place_of_new_container();
    if (!frames_.empty() && frames_.back().place == Place::platforms) frame.entry_name = frames_.back().key;
    json* target = slot();
    if (target) {
      *target = std::move(empty);
      // A container where the manifest wants a value of another kind keeps only its type.
      if (frame.place != Place::other) frame.value = target;
    }
    if (frame.place == Place::platforms && !frames_.empty()) {
      platforms_name_ = frames_.back().value->is_object() ? "platforms" : "3";
    }
    if (!target) frame.place = Place::other;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    // A delta that names a member twice is ambiguous: it is kept as null, which the manifest leaves out.
    if (const Frame& frame = frames_.back(); frame.place == Place::delta && frame.repeated) *frame.value = nullptr;
    frames_.pop_back();
    return true;
  }

  JsonDocument& document_;
  std::vector<Frame> frames_;
  std::string platforms_name_ = "platforms";
  std::string error_;
};

std::unexpected<Error> wrong_type(std::string_view what, std::string_view expected, const json& found) {
  return fail("invalid type for " + std::string(what) + ": expected " + std::string(expected) + ", found " +
              json_type_name(found.type()));
}

std::string field(std::string_view name) { return "field `" + std::string(name) + "`"; }

std::string in_platform(std::string_view name, std::string_view platform) {
  return "field `" + std::string(name) + "` of platform `" + std::string(platform) + "`";
}

// The manifest's members, whichever form it came in, with where its `platforms` object sits in the document.
struct ManifestMembers {
  const json* version = nullptr;
  const json* notes = nullptr;
  const json* pub_date = nullptr;
  const json* platforms = nullptr;
  const json* url = nullptr;
  const json* signature = nullptr;
  const json* rollout = nullptr;
  std::vector<std::string> platforms_path;
};

constexpr std::size_t kArrayFormLength = 6;

Result<ManifestMembers> collect_members(const JsonDocument& document) {
  const json& root = document.value;
  ManifestMembers m;
  if (root.is_array()) {
    if (document.root_array_size != kArrayFormLength) {
      return fail("invalid length " + std::to_string(document.root_array_size) +
                  ", expected a manifest array of 6 elements");
    }
    m.version = &root[0];
    m.notes = &root[1];
    m.pub_date = &root[2];
    m.platforms = &root[3];
    m.url = &root[4];
    m.signature = &root[5];
    m.platforms_path = {"3"};
    return m;
  }
  if (!root.is_object()) return wrong_type("the update manifest", "an object", root);

  static const std::set<std::string> known = {"version",   "name", "notes",     "pub_date",
                                              "platforms", "url",  "signature", "rollout"};
  for (const auto& duplicate : document.duplicates) {
    if (duplicate.path.empty() && known.contains(duplicate.key)) {
      return fail("duplicate " + field(duplicate.key == "name" ? "version" : duplicate.key));
    }
  }
  auto find = [&root](const char* name) -> const json* {
    auto it = root.find(name);
    return it == root.end() ? nullptr : &*it;
  };
  m.version = find("version");
  if (const json* alias = find("name")) {
    if (m.version) return fail("duplicate " + field("version"));
    m.version = alias;
  }
  m.notes = find("notes");
  m.pub_date = find("pub_date");
  m.platforms = find("platforms");
  m.url = find("url");
  m.signature = find("signature");
  m.rollout = find("rollout");
  m.platforms_path = {"platforms"};
  return m;
}

// Why an artifact address is refused before it is parsed: the parser, the download and their messages each hold
// copies of it, which a longer text than any address would make large.
std::optional<std::string> longer_than_an_address(std::string_view text) {
  if (text.size() <= kMaxArtifactUrlBytes) return std::nullopt;
  return "the address is longer than the " + std::to_string(kMaxArtifactUrlBytes) + " bytes an update accepts";
}

// Whether the strings read from the document are moved out of it (a document the caller gave up) or copied.
enum class Strings : std::uint8_t { copy, move };

// The text of a string value, moved out of a document given up (the reading then holds it once, not twice).
std::string text_of(const json& value, Strings strings) {
  // Only reached for a document the caller handed over (read_manifest(JsonDocument&&)): it is not const.
  if (strings == Strings::move) return std::move(const_cast<json&>(value).get_ref<std::string&>());
  return value.get<std::string>();
}

// A member that may be absent or null; otherwise it must be a string.
Result<std::optional<std::string>> optional_string(const json* value, std::string_view name, Strings strings) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return wrong_type(field(name), "a string", *value);
  return std::optional<std::string>(text_of(*value, strings));
}

// The usable patches of an entry's `deltas` (see PlatformEntry): deltas are an optimisation beside the artifact, so
// a malformed one is left out, never a reason to refuse the release.
std::vector<DeltaEntry> read_deltas(const json& deltas, Strings strings) {
  std::vector<DeltaEntry> usable;
  if (!deltas.is_array()) return usable;
  for (const json& delta : deltas) {
    if (!delta.is_object()) continue;
    const auto from = delta.find("from");
    const auto url = delta.find("url");
    const auto signature = delta.find("signature");
    if (from == delta.end() || url == delta.end() || signature == delta.end()) continue;
    if (!from->is_string() || !url->is_string() || !signature->is_string()) continue;
    auto version = parse_manifest_version(from->get_ref<const std::string&>());
    if (!version || longer_than_an_address(url->get_ref<const std::string&>())) continue;
    auto parsed = parse_absolute_url(url->get_ref<const std::string&>());
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) continue;
    usable.push_back(DeltaEntry{
        .from = std::move(*version), .url = std::move(parsed->href), .signature = text_of(*signature, strings)});
  }
  return usable;
}

Result<std::map<std::string, PlatformEntry>> read_platforms(const json& platforms, const std::vector<std::string>& path,
                                                            const std::vector<JsonDocument::Duplicate>& duplicates,
                                                            Strings strings) {
  if (!platforms.is_object()) return wrong_type(field("platforms"), "an object", platforms);
  // The entries whose `deltas` came twice: which of them was meant is not known, so neither is used.
  std::set<std::string> repeated_deltas;
  for (const auto& duplicate : duplicates) {
    if (duplicate.path == path) return fail("duplicate platform `" + duplicate.key + "` in `platforms`");
    const bool inside_entry =
        duplicate.path.size() == path.size() + 1 && std::equal(path.begin(), path.end(), duplicate.path.begin());
    if (inside_entry && (duplicate.key == "url" || duplicate.key == "signature")) {
      return fail("duplicate " + in_platform(duplicate.key, duplicate.path.back()));
    }
    if (inside_entry && duplicate.key == "deltas") repeated_deltas.insert(duplicate.path.back());
  }

  std::map<std::string, PlatformEntry> entries;
  for (const auto& [key, entry] : platforms.items()) {
    const json* url = nullptr;
    const json* signature = nullptr;
    const json* deltas = nullptr;
    if (entry.is_object()) {
      auto u = entry.find("url");
      auto s = entry.find("signature");
      auto d = entry.find("deltas");
      url = u == entry.end() ? nullptr : &*u;
      signature = s == entry.end() ? nullptr : &*s;
      deltas = d == entry.end() || repeated_deltas.contains(key) ? nullptr : &*d;
    } else if (entry.is_array() && entry.size() == 2) {
      url = &entry[0];
      signature = &entry[1];
    } else {
      return wrong_type("platform `" + key + "` in `platforms`", "an object", entry);
    }
    if (!url) return fail("missing field `url` in platform `" + key + "`");
    if (!url->is_string()) return wrong_type(in_platform("url", key), "a string", *url);
    if (auto too_long = longer_than_an_address(url->get_ref<const std::string&>())) {
      return fail("invalid value for " + in_platform("url", key) + ": " + *too_long);
    }
    auto parsed = parse_absolute_url(url->get<std::string>());
    if (!parsed) return fail("invalid value for " + in_platform("url", key) + ": " + parsed.error().message);
    if (!signature) return fail("missing field `signature` in platform `" + key + "`");
    if (!signature->is_string()) return wrong_type(in_platform("signature", key), "a string", *signature);
    // The serialized URL is what the download requests: a text the parser had to mend (a space, say) is sent mended.
    entries.emplace(key, PlatformEntry{.url = std::move(parsed->href),
                                       .signature = text_of(*signature, strings),
                                       .deltas = deltas ? read_deltas(*deltas, strings) : std::vector<DeltaEntry>()});
  }
  return entries;
}

// The share of installations offered the release: `rollout` → `percent`, a whole number from 0 to 100 (absent:
// every installation). Whatever else a shell could read as a share, it refuses, and a refused manifest offers
// nothing: a halted release must not reach anyone through a value a maker's tool wrote wrongly.
Result<int> read_rollout(const json* rollout, const std::vector<JsonDocument::Duplicate>& duplicates) {
  if (!rollout) return kFullRollout;
  if (!rollout->is_object()) return wrong_type(field("rollout"), "an object", *rollout);
  for (const auto& duplicate : duplicates) {
    if (duplicate.path == std::vector<std::string>{"rollout"}) {
      return fail("duplicate field `" + duplicate.key + "` of `rollout`");
    }
  }
  const auto percent = rollout->find("percent");
  if (percent == rollout->end()) return kFullRollout;
  constexpr std::string_view kWhole = "a whole number from 0 to 100";
  if (!percent->is_number()) return wrong_type("field `percent` of `rollout`", kWhole, *percent);
  const double value = percent->get<double>();
  if (!(value >= 0 && value <= kFullRollout) || value != static_cast<double>(static_cast<int>(value))) {
    return fail("invalid value for field `percent` of `rollout`: " + percent->dump() + ", expected " +
                std::string(kWhole));
  }
  return static_cast<int>(value);
}

// Reads the pieces of a received text in order, freeing each one as soon as its last character was read.
class ConsumingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The end, when `pieces` is null.
  explicit ConsumingIterator(std::deque<std::string>* pieces) : pieces_(pieces) {}

  reference operator*() const { return pieces_->front()[offset_]; }
  ConsumingIterator& operator++() {
    if (++offset_ == pieces_->front().size()) {
      pieces_->pop_front();
      offset_ = 0;
    }
    return *this;
  }
  bool operator==(const ConsumingIterator& other) const { return at_end() == other.at_end(); }

 private:
  bool at_end() const { return pieces_ == nullptr || pieces_->empty(); }
  std::deque<std::string>* pieces_;
  std::size_t offset_ = 0;
};

template <typename Iterator>
Result<JsonDocument> parse_json_between(Iterator first, Iterator last) {
  JsonDocument document;
  ManifestSax sax(document);
  if (!json::sax_parse(std::move(first), std::move(last), &sax, json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return fail(sax.error().empty() ? std::string("parse error") : sax.error());
  }
  return document;
}

// Large enough for the allocator to give each piece its own mapping, which it returns to the system when the piece is
// freed (smaller blocks would stay with the process however many were freed).
constexpr std::size_t kPieceBytes = std::size_t{1024} * 1024;

}  // namespace

void ReceivedText::append(std::string_view piece) {
  size_ += piece.size();
  while (!piece.empty()) {
    if (pieces_.empty() || pieces_.back().size() == kPieceBytes) pieces_.emplace_back();
    std::string& last = pieces_.back();
    const std::size_t taken = std::min(piece.size(), kPieceBytes - last.size());
    last.append(piece.substr(0, taken));
    piece.remove_prefix(taken);
  }
}

Result<JsonDocument> parse_json_document(std::string_view text) { return parse_json_between(text.begin(), text.end()); }

Result<JsonDocument> parse_json_document(ReceivedText&& text) {
  std::deque<std::string> pieces = std::move(text.pieces_);
  text.size_ = 0;
  return parse_json_between(ConsumingIterator(&pieces), ConsumingIterator(nullptr));
}

Result<semver::Version> parse_manifest_version(std::string_view text) {
  const auto first = text.find_first_not_of('v');
  return semver::parse(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

namespace {

Result<Manifest> read_manifest_strings(const JsonDocument& document, Strings strings) {
  auto members = collect_members(document);
  if (!members) return std::unexpected(members.error());
  Manifest manifest;

  // Step 1: the members, by name and type.
  if (!members->version) return fail("missing " + field("version"));
  if (!members->version->is_string()) return wrong_type(field("version"), "a string", *members->version);
  auto version = parse_manifest_version(members->version->get<std::string>());
  if (!version) return std::unexpected(version.error());
  manifest.version = std::move(*version);

  auto notes = optional_string(members->notes, "notes", strings);
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(members->pub_date, "pub_date", strings);
  if (!pub_date) return std::unexpected(pub_date.error());
  manifest.pub_date = std::move(*pub_date);

  if (members->platforms && !members->platforms->is_null()) {
    auto platforms = read_platforms(*members->platforms, members->platforms_path, document.duplicates, strings);
    if (!platforms) return std::unexpected(platforms.error());
    manifest.platforms = std::move(*platforms);
  }

  auto url = optional_string(members->url, "url", strings);
  if (!url) return std::unexpected(url.error());
  auto signature = optional_string(members->signature, "signature", strings);
  if (!signature) return std::unexpected(signature.error());

  auto rollout = read_rollout(members->rollout, document.duplicates);
  if (!rollout) return std::unexpected(rollout.error());
  manifest.rollout_percent = *rollout;

  // Step 2: the publication time.
  if (manifest.pub_date) {
    auto parsed = parse_rfc3339(*manifest.pub_date);
    if (!parsed) return fail("invalid value for `pub_date`: " + parsed.error().message);
    manifest.pub_date_value = *parsed;
  }

  // Step 3: the flat form needs both of its members; the platform form ignores them.
  if (!manifest.platforms) {
    if (!*url) return fail("the `url` field was not set on the updater response");
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    if (auto too_long = longer_than_an_address(**url))
      return fail("invalid value for " + field("url") + ": " + *too_long);
    auto parsed = parse_absolute_url(**url);
    if (!parsed) return fail("invalid value for " + field("url") + ": " + parsed.error().message);
    manifest.url = std::move(parsed->href);
    manifest.signature = std::move(*signature);
  }
  return manifest;
}

}  // namespace

Result<Manifest> read_manifest(const JsonDocument& document) { return read_manifest_strings(document, Strings::copy); }

Result<Manifest> read_manifest(JsonDocument&& document) {
  // Not const: its strings are moved out as they are read.
  JsonDocument given_up = std::move(document);
  return read_manifest_strings(given_up, Strings::move);
}

}  // namespace ervo::update
