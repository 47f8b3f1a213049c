#include "update/check/manifest.hpp"

#include <set>

#include "update/check/endpoint_url.hpp"
#include "update/json_type_name.hpp"

namespace ervo::update {
namespace {

using nlohmann::ordered_json;

// Follows the parser's events to see which object members repeat, and where.
class DuplicateTracker {
 public:
  explicit DuplicateTracker(std::vector<JsonDocument::Duplicate>& out) : out_(out) {}

  bool operator()(int /*depth*/, ordered_json::parse_event_t event, ordered_json& parsed) {
    using Event = ordered_json::parse_event_t;
    switch (event) {
      case Event::object_start:
        count_array_element();
        frames_.push_back(Frame{true, {}, {}, 0});
        break;
      case Event::array_start:
        count_array_element();
        frames_.push_back(Frame{false, {}, {}, 0});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Event::value:
        count_array_element();
        break;
      case Event::key:
        if (!frames_.empty() && parsed.is_string()) {
          Frame& frame = frames_.back();
          std::string key = parsed.get<std::string>();
          if (!frame.keys.insert(key).second) out_.push_back({current_path(), key});
          frame.last_key = std::move(key);
        }
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool is_object;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t elements;
  };

  void count_array_element() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().elements;
  }

  std::vector<std::string> current_path() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      path.push_back(f.is_object ? f.last_key : std::to_string(f.elements - 1));
    }
    return path;
  }

  std::vector<JsonDocument::Duplicate>& out_;
  std::vector<Frame> frames_;
};

std::unexpected<Error> wrong_type(std::string_view what, std::string_view expected, const ordered_json& found) {
  return fail("invalid type for " + std::string(what) + ": expected " + std::string(expected) + ", found " +
              json_type_name(found.type()));
}

std::string field(std::string_view name) { return "field `" + std::string(name) + "`"; }

std::string in_platform(std::string_view name, std::string_view platform) {
  return "field `" + std::string(name) + "` of platform `" + std::string(platform) + "`";
}

// The manifest's members, whichever form it came in, with where its `platforms` object sits in the document.
struct ManifestMembers {
  const ordered_json* version = nullptr;
  const ordered_json* notes = nullptr;
  const ordered_json* pub_date = nullptr;
  const ordered_json* platforms = nullptr;
  const ordered_json* url = nullptr;
  const ordered_json* signature = nullptr;
  std::vector<std::string> platforms_path;
};

constexpr std::size_t kArrayFormLength = 6;

Result<ManifestMembers> collect_members(const JsonDocument& document) {
  const ordered_json& root = document.value;
  ManifestMembers m;
  if (root.is_array()) {
    if (root.size() != kArrayFormLength) {
      return fail("invalid length " + std::to_string(root.size()) + ", expected a manifest array of 6 elements");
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

  static const std::set<std::string> known = {"version", "name", "notes", "pub_date", "platforms", "url", "signature"};
  for (const auto& duplicate : document.duplicates) {
    if (duplicate.path.empty() && known.contains(duplicate.key)) {
      return fail("duplicate " + field(duplicate.key == "name" ? "version" : duplicate.key));
    }
  }
  auto find = [&root](const char* name) -> const ordered_json* {
    auto it = root.find(name);
    return it == root.end() ? nullptr : &*it;
  };
  m.version = find("version");
  if (const ordered_json* alias = find("name")) {
    if (m.version) return fail("duplicate " + field("version"));
    m.version = alias;
  }
  m.notes = find("notes");
  m.pub_date = find("pub_date");
  m.platforms = find("platforms");
  m.url = find("url");
  m.signature = find("signature");
  m.platforms_path = {"platforms"};
  return m;
}

// A member that may be absent or null; otherwise it must be a string.
Result<std::optional<std::string>> optional_string(const ordered_json* value, std::string_view name) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return wrong_type(field(name), "a string", *value);
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::map<std::string, PlatformEntry>> read_platforms(const ordered_json& platforms,
                                                            const std::vector<std::string>& path,
                                                            const std::vector<JsonDocument::Duplicate>& duplicates) {
  if (!platforms.is_object()) return wrong_type(field("platforms"), "an object", platforms);
  for (const auto& duplicate : duplicates) {
    if (duplicate.path == path) return fail("duplicate platform `" + duplicate.key + "` in `platforms`");
    const bool inside_entry =
        duplicate.path.size() == path.size() + 1 && std::equal(path.begin(), path.end(), duplicate.path.begin());
    if (inside_entry && (duplicate.key == "url" || duplicate.key == "signature")) {
      return fail("duplicate " + in_platform(duplicate.key, duplicate.path.back()));
    }
  }

  std::map<std::string, PlatformEntry> entries;
  for (const auto& [key, entry] : platforms.items()) {
    const ordered_json* url = nullptr;
    const ordered_json* signature = nullptr;
    if (entry.is_object()) {
      auto u = entry.find("url");
      auto s = entry.find("signature");
      url = u == entry.end() ? nullptr : &*u;
      signature = s == entry.end() ? nullptr : &*s;
    } else if (entry.is_array() && entry.size() == 2) {
      url = &entry[0];
      signature = &entry[1];
    } else {
      return wrong_type("platform `" + key + "` in `platforms`", "an object", entry);
    }
    if (!url) return fail("missing field `url` in platform `" + key + "`");
    if (!url->is_string()) return wrong_type(in_platform("url", key), "a string", *url);
    auto parsed = parse_absolute_url(url->get<std::string>());
    if (!parsed) return fail("invalid value for " + in_platform("url", key) + ": " + parsed.error().message);
    if (!signature) return fail("missing field `signature` in platform `" + key + "`");
    if (!signature->is_string()) return wrong_type(in_platform("signature", key), "a string", *signature);
    entries.emplace(key, PlatformEntry{url->get<std::string>(), signature->get<std::string>()});
  }
  return entries;
}

}  // namespace

Result<JsonDocument> parse_json_document(std::string_view text) {
  JsonDocument document;
  DuplicateTracker tracker(document.duplicates);
  // The parser reports malformed input by exception; it ends here.
  try {
    document.value = ordered_json::parse(text.begin(), text.end(), std::ref(tracker), /*allow_exceptions=*/true,
                                         /*ignore_comments=*/false);
  } catch (const ordered_json::exception& e) {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return fail(std::move(message));
  }
  return document;
}

Result<semver::Version> parse_manifest_version(std::string_view text) {
  const auto first = text.find_first_not_of('v');
  return semver::parse(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

Result<Manifest> read_manifest(const JsonDocument& document) {
  auto members = collect_members(document);
  if (!members) return std::unexpected(members.error());
  Manifest manifest;

  // Step 1: the members, by name and type.
  if (!members->version) return fail("missing " + field("version"));
  if (!members->version->is_string()) return wrong_type(field("version"), "a string", *members->version);
  auto version = parse_manifest_version(members->version->get<std::string>());
  if (!version) return std::unexpected(version.error());
  manifest.version = std::move(*version);

  auto notes = optional_string(members->notes, "notes");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(members->pub_date, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  manifest.pub_date = std::move(*pub_date);

  if (members->platforms && !members->platforms->is_null()) {
    auto platforms = read_platforms(*members->platforms, members->platforms_path, document.duplicates);
    if (!platforms) return std::unexpected(platforms.error());
    manifest.platforms = std::move(*platforms);
  }

  auto url = optional_string(members->url, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_string(members->signature, "signature");
  if (!signature) return std::unexpected(signature.error());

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
    auto parsed = parse_absolute_url(**url);
    if (!parsed) return fail("invalid value for " + field("url") + ": " + parsed.error().message);
    manifest.url = std::move(*url);
    manifest.signature = std::move(*signature);
  }
  return manifest;
}

}  // namespace ervo::update
