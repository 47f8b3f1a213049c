// URLs of the URL Standard: the URL record, the basic URL parser, the URL serializer, origins, the component getters
// of the URL interface and its host-related setters. Everything here is pure computation: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::url {

// A URL record. `host` holds the host already serialized (an IPv6 address in brackets; "" is the empty host).
struct Url {
  // Provided out of line, so that a record made in place (as in a Result) is not zeroed before it is built.
  Url();

  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // The path segments when the path is not opaque, as the path serializer writes them: each after a "/" ("" for no
  // segment, "/" for one empty segment). A segment never holds a "/", so the text is all it takes.
  std::string serialized_path;
  std::optional<std::string> opaque_path;  // set when the URL has an opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }
  bool includes_credentials() const { return !username.empty() || !password.empty(); }
  // The number of path segments, and the first of them ("" when there is none).
  std::size_t path_segment_count() const;
  std::string_view first_path_segment() const;

  // The URL serializer.
  std::string serialize(bool exclude_fragment = false) const;
  // The URL path serializer.
  std::string path_serialized() const;
  void append_path(std::string& output) const;
  // The host serializer's result, or "" for a URL without a host.
  std::string host_serialized() const { return host.value_or(""); }
  // The serialization of the URL's origin ("null" for an opaque origin).
  std::string origin() const;

  // The getters of the URL interface.
  std::string href() const { return serialize(); }
  std::string protocol() const { return scheme + ":"; }
  std::string host_and_port() const;  // the `host` getter
  std::string hostname() const { return host_serialized(); }
  std::string port_string() const;  // the `port` getter
  std::string pathname() const { return path_serialized(); }
  std::string search() const;
  std::string hash() const;

  // The username and password setters' algorithms ("set the username", "set the password").
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  // The host and hostname setters; they fail for a URL with an opaque path, or when the value does not parse. As in
  // the standard, what the parser set before it failed stays: a host whose port fails is kept.
  Status set_host(std::string_view value);
  Status set_hostname(std::string_view value);

  bool operator==(const Url&) const = default;
};

// The states of the basic URL parser, for callers that run it with a state override.
enum class ParserState {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser run on an existing URL with a state override. A plain "return" of the algorithm is success.
Status basic_url_parse(std::string_view input, const Url* base, Url& url, ParserState state_override);

// The URL parser (as far as it concerns non-blob URLs): the basic URL parser with an optional base URL. Failures are
// one of the texts in core/url/errors.hpp.
Result<Url> parse(std::string_view input, const Url* base = nullptr);
// The URL parser without its one-pass path for addresses of the commonest shape: the same results, for the tests and
// fuzzers that hold the two to that.
Result<Url> parse_by_states(std::string_view input, const Url* base = nullptr);
// The same with the base URL given as text, which is parsed first.
Result<Url> parse_with_base(std::string_view input, std::string_view base);

bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace ervo::url
