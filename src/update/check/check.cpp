/*
 * Turns the configured endpoints into one of three results: an offered update, nothing, or an
 * error. Each address has its markers filled in and is requested through a sink that cuts off
 * unwanted answers early; the answer is reduced to an EndpointOutcome, whose kind alone steers the
 * loop over the endpoints. The manifest that ends the loop passes the version rule, then the
 * rollout, then the platform lookup, so a missing platform is an error only for a release this
 * installation would otherwise be offered.
 */
#include "update/check/check.hpp"

#include <span>
#include <utility>

#include "config/build_settings.hpp"
#include "os/http/http_client.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/check/manifest.hpp"
#include "update/check/rollout.hpp"

namespace ervo::update {
namespace {

// The fallback message, used when no endpoint left an error to report, for example when each one
// answered 404.
constexpr std::string_view kNoValidManifest = "Could not fetch a valid release JSON from the remote";

// The search resumes behind the inserted value, so a value that contains its own marker is not
// expanded again and the loop ends. `marker` must not be empty.
void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

std::string quoted_key_list(const std::vector<std::string>& keys) {
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + keys[i] + "\"";
  }
  return list + "]";
}

os::http::RequestOptions check_request_options(const Updater& updater) {
  os::http::RequestOptions options;
  options.headers = updater.options.extra_headers;
  options.default_accept = "application/json";
  options.user_agent = updater_user_agent();
  options.accept_invalid_certs = updater.settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = updater.settings.dangerous_accept_invalid_hostnames;
  return options;
}

// What one endpoint's answer means for the check.
struct EndpointOutcome {
  // `manifest` is set for Kind::manifest only. For end_with_error, `error` must be set:
  // check_for_update() dereferences it without a test.
  enum class Kind { manifest, no_update, end_with_error, try_next } kind;
  std::optional<Manifest> manifest;
  std::optional<Error> error;  // for end_with_error; for try_next, the error to remember (if any)
};

// Collects a manifest body of at most max_manifest_bytes(); stops a response that is not worth reading (a status that
// only means "try the next endpoint", or 204) right after its head.
class ManifestSink final : public os::http::ResponseSink {
 public:
  // Keeps a reference, so `url` must outlive the sink.
  explicit ManifestSink(const AbsoluteUrl& url) : url_(url) {}

  Status on_head(const os::http::ResponseHead& head) override {
    status_ = head.status;
    // The empty message is never shown: ask_endpoint() decides these cases by the status, which is
    // stored before the refusal.
    if (status_ < 200 || status_ > 299 || status_ == 204) return fail("");
    // Refuses early on the announced length; an answer that announces none is still bounded piece
    // by piece in on_body().
    if (head.content_length && *head.content_length > max_manifest_bytes()) return too_large();
    return {};
  }

  Status on_body(std::span<const std::uint8_t> piece) override {
    // Compares with the room left: with a maximum of 100 and 90 held, a piece of 10 is taken and
    // one of 11 refused. The subtraction cannot wrap, because body_ never grows past the maximum.
    if (piece.size() > max_manifest_bytes() - body_.size()) return too_large();
    body_.append(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    return {};
  }

  // 0 when no head arrived.
  long status() const { return status_; }
  ReceivedText take_body() { return std::move(body_); }

 private:
  std::unexpected<Error> too_large() const {
    return fail(os::http::error_for_url(os::http::kBodyError, url_.display, manifest_too_large_message()));
  }

  const AbsoluteUrl& url_;
  long status_ = 0;
  ReceivedText body_;
};

EndpointOutcome ask_endpoint(const AbsoluteUrl& url, const os::http::RequestOptions& options) {
  using Kind = EndpointOutcome::Kind;
  ManifestSink sink(url);
  Status received = os::http::get(url, options, sink);
  // The status is looked at before `received`, since the sink's own stop on a 404 or a 204 also
  // makes `received` a failure.
  if (sink.status() == 0)
    return {Kind::try_next, std::nullopt, received ? std::nullopt : std::optional(received.error())};
  if (sink.status() < 200 || sink.status() > 299) return {Kind::try_next, std::nullopt, std::nullopt};
  if (sink.status() == 204) return {Kind::no_update, std::nullopt, std::nullopt};
  // Here the status is a success with a body to read, so a body that broke off or is too large
  // ends the check; later endpoints are not asked.
  if (!received) return {Kind::end_with_error, std::nullopt, received.error()};

  // The text, its parsed document and the manifest read from it are held one after the other, not all at once.
  auto document = parse_json_document(sink.take_body());
  if (!document) {
    return {Kind::end_with_error, std::nullopt,
            Error{os::http::error_for_url(os::http::kDecodeError, url.display, document.error().message)}};
  }
  auto manifest = read_manifest(std::move(*document));
  // Text that is not JSON ends the check above, but valid JSON that is no acceptable manifest only
  // moves on to the next endpoint.
  if (!manifest) return {Kind::try_next, std::nullopt, manifest.error()};
  return {Kind::manifest, std::move(*manifest), std::nullopt};
}

}  // namespace

std::uint64_t max_manifest_bytes() { return config::build_settings().max_manifest_bytes; }

std::string updater_user_agent() { return "ervo-updater/" + config::build_settings().version; }

std::string manifest_too_large_message() {
  return "the manifest is larger than its maximum of " + config::build_settings().max_manifest_size_text;
}

std::string expand_endpoint(std::string_view endpoint, const semver::Version& current,
                            const Identification& identification) {
  // Encoding matters for build metadata: the "+" of "1.2.0+5" becomes "%2B", which a query string
  // would otherwise let a server read as a space.
  const std::string version = percent_encode_component(current.to_string());
  std::string text(endpoint);
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", identification.target);
  replace_all(text, "%7B%7Barch%7D%7D", identification.arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", identification.bundle_type);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", identification.target);
  replace_all(text, "{{arch}}", identification.arch);
  replace_all(text, "{{bundle_type}}", identification.bundle_type);
  return text;
}

bool is_update_available(const semver::Version& current, const semver::Version& offered, bool allow_downgrades) {
  // With current 1.2.0, an offered 1.1.0 counts as an update here, while 1.2.0 itself still does
  // not.
  if (allow_downgrades) return offered != current;
  return semver::compare_including_build(offered, current) > 0;
}

Result<std::optional<OfferedUpdate>> check_for_update(const Updater& updater) {
  const os::http::RequestOptions options = check_request_options(updater);
  std::optional<Error> remembered;
  std::optional<Manifest> manifest;

  for (const std::string& endpoint : updater.settings.endpoints) {
    auto url = parse_absolute_url(expand_endpoint(endpoint, updater.current_version, updater.identification));
    // An address that does not parse ends the check at once, even if other endpoints follow.
    if (!url) return std::unexpected(url.error());
    EndpointOutcome outcome = ask_endpoint(*url, options);
    switch (outcome.kind) {
      case EndpointOutcome::Kind::no_update:
        return std::optional<OfferedUpdate>();
      case EndpointOutcome::Kind::end_with_error:
        return std::unexpected(std::move(*outcome.error));
      case EndpointOutcome::Kind::try_next:
        // The latest error wins, and an outcome without one keeps the earlier: if the first
        // endpoint is unreachable and the second answers 404, the connection error is reported.
        if (outcome.error) remembered = std::move(outcome.error);
        continue;
      case EndpointOutcome::Kind::manifest:
        manifest = std::move(outcome.manifest);
        // Leaves only the switch; the break after it ends the loop, which try_next skips with
        // `continue`.
        break;
    }
    break;
  }
  if (!manifest) {
    if (remembered) return std::unexpected(std::move(*remembered));
    return fail(std::string(kNoValidManifest));
  }

  if (!is_update_available(updater.current_version, manifest->version, updater.settings.allow_downgrades)) {
    return std::optional<OfferedUpdate>();
  }
  // A staged rollout: the release is for a share of the installations only, told by this installation's own number,
  // which stays on this machine (no request carries it).
  auto in_rollout = offered_by_rollout(manifest->rollout_percent, updater.rollout_number);
  if (!in_rollout) return std::unexpected(in_rollout.error());
  if (!*in_rollout) return std::optional<OfferedUpdate>();

  const std::vector<std::string> keys = platform_keys(updater.identification);
  OfferedUpdate offered;
  // An empty `platforms` object still counts as the platform form: the lookup fails below, without
  // falling back to the top-level `url`.
  if (manifest->platforms) {
    const PlatformEntry* entry = nullptr;
    // The order of `keys` decides, not the manifest's: the first key with an entry wins.
    for (const std::string& key : keys) {
      auto found = manifest->platforms->find(key);
      if (found != manifest->platforms->end()) {
        entry = &found->second;
        offered.platform_key = key;
        break;
      }
    }
    if (!entry) {
      return fail("None of the fallback platforms `" + quoted_key_list(keys) +
                  "` were found in the response `platforms` object");
    }
    offered.url = entry->url;
    offered.signature = entry->signature;
    offered.deltas = entry->deltas;
  } else {
    offered.platform_key = keys.front();
    // Both members are present here, because read_manifest() refuses a manifest without
    // `platforms` that lacks either.
    offered.url = *manifest->url;
    offered.signature = *manifest->signature;
  }
  offered.version = manifest->version.to_string();
  offered.version_value = manifest->version;
  offered.notes = std::move(manifest->notes);
  offered.pub_date = manifest->pub_date;
  offered.pub_date_value = manifest->pub_date_value;
  return std::optional<OfferedUpdate>(std::move(offered));
}

}  // namespace ervo::update
