/*
 * Compiles URL patterns, given as one string or as separate components, and matches URLs against
 * them component by component. ConstructorStringParser splits a pattern string into a
 * UrlPatternInit, process_url_pattern_init merges in a base URL, and UrlPattern::create turns the
 * components into PatternComponents. The canonicalize functions serve both sides: as encoding
 * callbacks for a pattern's fixed text and on components given for matching, so that the two are
 * written alike. In create the protocol is compiled first, because it decides how the pathname is
 * compiled.
 */
#include "core/url/url_pattern.hpp"

#include <array>
#include <optional>

#include "core/url/concat.hpp"

namespace ervo::url {
namespace {

using pattern::Options;

// Used in two ways: compared as text with a protocol, and fed to a compiled protocol pattern to
// see whether it matches one of them.
constexpr std::array<std::string_view, 6> special_schemes = {"ftp", "file", "http", "https", "ws", "wss"};

Error type_error(std::string_view message) { return Error{concat({"invalid pattern: ", message})}; }

// Create a dummy URL.
Url create_dummy_url() {
  // Each canonicalizer starts from a fresh record, so nothing set for one value reaches the next.
  // The parser states and setters need a URL to work on, and the caller reads back only the
  // component it asked for.
  Url url;
  url.scheme = "https";
  url.host = "dummy.invalid";
  url.serialized_path = "/";
  return url;
}

// Canonicalize a protocol.
Result<std::string> canonicalize_protocol(std::string_view value) {
  // An empty protocol has to be answered here: "://dummy.invalid/" has no scheme, and without a
  // base URL it would not parse.
  if (value.empty()) return std::string();
  // A complete URL is parsed, not just the scheme, and the scheme is read back from the record:
  // "HTTP" becomes "http".
  auto parse_result = parse(std::string(value) + "://dummy.invalid/");
  if (!parse_result) return std::unexpected(type_error(concat({"invalid protocol \"", value, "\""})));
  return parse_result->scheme;
}

// Canonicalize a username.
Result<std::string> canonicalize_username(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy_url = create_dummy_url();
  // The setter reports no failure, so neither does this function; the Result is there because an
  // encoding callback has to be able to fail.
  dummy_url.set_username(value);
  return dummy_url.username;
}

// Canonicalize a password.
Result<std::string> canonicalize_password(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy_url = create_dummy_url();
  dummy_url.set_password(value);
  return dummy_url.password;
}

// Canonicalize a hostname.
Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy_url = create_dummy_url();
  // The dummy URL has a special scheme, so the value is held to the host rules of special URLs
  // whatever protocol the pattern itself has.
  if (!basic_url_parse(value, nullptr, dummy_url, ParserState::hostname)) {
    return std::unexpected(type_error(concat({"invalid hostname \"", value, "\""})));
  }
  return dummy_url.host_serialized();
}

// Canonicalize an IPv6 hostname.
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  // Checks and lowercases characters only: "[2001:DB8" gives "[2001:db8". It does not ask for a
  // complete address or for paired brackets, because as an encoding callback it may be handed just
  // a piece of one.
  std::string result;
  for (char c : value) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') {
      return std::unexpected(type_error(concat({"invalid IPv6 hostname \"", value, "\""})));
    }
    result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return result;
}

// Canonicalize a port.
Result<std::string> canonicalize_port(std::string_view port_value, std::optional<std::string_view> protocol_value) {
  if (port_value.empty()) return std::string();
  // Without a protocol no port is anybody's default port: the dummy URL's scheme is emptied, so that "443" stays.
  Url dummy_url = create_dummy_url();
  // With a protocol, that protocol's default port comes out empty: "https" and "443" give "". A
  // missing protocol and an empty one have the same effect.
  dummy_url.scheme = std::string(protocol_value.value_or(""));
  if (!basic_url_parse(port_value, nullptr, dummy_url, ParserState::port)) {
    return std::unexpected(type_error(concat({"invalid port \"", port_value, "\""})));
  }
  return dummy_url.port_string();
}

// Canonicalize a pathname.
Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  bool leading_slash = value.front() == '/';
  // The path parser would put a "/" before a relative value, so one is added here and taken off
  // again below. The "-" keeps a leading dot segment from being resolved: ".." is parsed as
  // "/-..", which is an ordinary segment, and comes back as "..", while "/.." would lose it.
  std::string modified_value = leading_slash ? std::string(value) : concat({"/-", value});
  Url dummy_url = create_dummy_url();
  // The parser adds segments to the path already in the record, so the dummy's own "/" must go
  // first or it would end up in the result.
  dummy_url.serialized_path.clear();
  if (!basic_url_parse(modified_value, nullptr, dummy_url, ParserState::path_start)) {
    return std::unexpected(type_error(concat({"invalid pathname \"", value, "\""})));
  }
  std::string result = dummy_url.path_serialized();
  if (!leading_slash) result.erase(0, 2);
  return result;
}

// Canonicalize an opaque pathname.
Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy_url = create_dummy_url();
  dummy_url.serialized_path.clear();
  // Setting the opaque path, even to an empty one, is what makes the record opaque: the parser
  // state appends to it, and path_serialized then writes it instead of the segments.
  dummy_url.opaque_path = "";
  if (!basic_url_parse(value, nullptr, dummy_url, ParserState::opaque_path)) {
    return std::unexpected(type_error(concat({"invalid pathname \"", value, "\""})));
  }
  return dummy_url.path_serialized();
}

// Canonicalize a search.
Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy_url = create_dummy_url();
  // The query is made present but empty, so that the parser has a string to append to. As the
  // dummy URL is special, the value is encoded as the query of a special URL, whatever the
  // pattern's protocol.
  dummy_url.query = "";
  if (!basic_url_parse(value, nullptr, dummy_url, ParserState::query)) {
    return std::unexpected(type_error(concat({"invalid search \"", value, "\""})));
  }
  return dummy_url.query.value_or("");
}

// Canonicalize a hash.
Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy_url = create_dummy_url();
  // Present but empty, for the same reason as the query in canonicalize_search.
  dummy_url.fragment = "";
  if (!basic_url_parse(value, nullptr, dummy_url, ParserState::fragment)) {
    return std::unexpected(type_error(concat({"invalid hash \"", value, "\""})));
  }
  return dummy_url.fragment.value_or("");
}

// Compares the whole text, so a protocol pattern such as "http{s}?" is not special here.
// protocol_component_matches_special_scheme answers the question for patterns.
bool is_special_scheme_string(std::string_view value) {
  for (std::string_view scheme : special_schemes) {
    if (value == scheme) return true;
  }
  return false;
}

// Process a base URL string.
std::string process_base_url_string(std::string_view input, InitType type) {
  // Text from a base URL is literal. When it becomes part of a pattern, characters with a meaning
  // in pattern syntax, such as "*" or "+", must be escaped or they would act as wildcards and
  // modifiers.
  if (type != InitType::pattern) return std::string(input);
  return pattern::escape_pattern_string(input);
}

// Is an absolute pathname.
bool is_absolute_pathname(std::string_view input, InitType type) {
  // In a pattern the first "/" may be escaped or stand in a group, so "\/a" and "{/a}" are
  // absolute too. For a URL only a plain leading "/" counts. The size check comes before the reads
  // of the second character.
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::url) return false;
  if (input.size() < 2) return false;
  if (input[0] == '\\' && input[1] == '/') return true;
  if (input[0] == '{' && input[1] == '/') return true;
  return false;
}

// Process protocol for init.
Result<std::string> process_protocol_for_init(std::string_view value, InitType type) {
  std::string_view stripped_value = value;
  // At most one ":" is dropped, so that "https:" and "https" mean the same.
  if (stripped_value.ends_with(':')) stripped_value.remove_suffix(1);
  // Pattern text is returned without canonicalization, here and in the functions below: it still
  // contains pattern syntax. Its fixed text is canonicalized later, by the callback that create
  // passes to PatternComponent::compile.
  if (type == InitType::pattern) return std::string(stripped_value);
  return canonicalize_protocol(stripped_value);
}

Result<std::string> process_username_for_init(std::string_view value, InitType type) {
  if (type == InitType::pattern) return std::string(value);
  return canonicalize_username(value);
}

Result<std::string> process_password_for_init(std::string_view value, InitType type) {
  if (type == InitType::pattern) return std::string(value);
  return canonicalize_password(value);
}

Result<std::string> process_hostname_for_init(std::string_view value, InitType type) {
  if (type == InitType::pattern) return std::string(value);
  return canonicalize_hostname(value);
}

// The protocol matters only for a URL's port: "443" with "https" becomes "", which is also what a
// parsed URL reports for its default port. Pattern ports get the like treatment in
// UrlPattern::create.
Result<std::string> process_port_for_init(std::string_view port_value, std::string_view protocol_value, InitType type) {
  if (type == InitType::pattern) return std::string(port_value);
  return canonicalize_port(port_value, protocol_value);
}

Result<std::string> process_pathname_for_init(std::string_view pathname_value, std::string_view protocol_value,
                                              InitType type) {
  if (type == InitType::pattern) return std::string(pathname_value);
  // An empty protocol is treated like a special one, so the path is read as segments: "/a/../b"
  // without a protocol becomes "/b". With any other protocol the value is taken as an opaque path
  // and its dot segments are left alone.
  if (is_special_scheme_string(protocol_value) || protocol_value.empty()) return canonicalize_pathname(pathname_value);
  return canonicalize_opaque_pathname(pathname_value);
}

Result<std::string> process_search_for_init(std::string_view value, InitType type) {
  std::string_view stripped_value = value;
  if (stripped_value.starts_with('?')) stripped_value.remove_prefix(1);
  if (type == InitType::pattern) return std::string(stripped_value);
  return canonicalize_search(stripped_value);
}

Result<std::string> process_hash_for_init(std::string_view value, InitType type) {
  std::string_view stripped_value = value;
  // At most one "#" is dropped, since the fragment of a URL record is held without it.
  if (stripped_value.starts_with('#')) stripped_value.remove_prefix(1);
  if (type == InitType::pattern) return std::string(stripped_value);
  return canonicalize_hash(stripped_value);
}

// Hostname pattern is an IPv6 address.
bool hostname_pattern_is_ipv6_address(std::string_view input) {
  // Looks only at how the pattern opens: "[", "{[" or an escaped "[". A lone "[" is too short to
  // count.
  if (input.size() < 2) return false;
  if (input[0] == '[') return true;
  if (input[0] == '{' && input[1] == '[') return true;
  if (input[0] == '\\' && input[1] == '[') return true;
  return false;
}

// Protocol component matches a special scheme.
bool protocol_component_matches_special_scheme(const PatternComponent& protocol_component) {
  // One match is enough, so patterns that cover more than special schemes count as well: "*" does,
  // and "http{s}?" does through "http".
  for (std::string_view scheme : special_schemes) {
    if (protocol_component.execute(scheme)) return true;
  }
  return false;
}

// The constructor string parser's state.
class ConstructorStringParser {
 public:
  // The input is kept as code points because the index of a token is used as a position in it. run
  // walks the tokens with a state per URL component and makes one pass over the string; an object
  // is meant for a single run.
  explicit ConstructorStringParser(std::string_view input) : input_(pattern::to_code_points(input)) {}

  // Parse a constructor string.
  Result<UrlPatternInit> run() {
    // Under the lenient policy, text that is not valid pattern syntax becomes invalid_char tokens,
    // which can still act as delimiters. Such errors come up when the component itself is
    // compiled.
    auto tokens = pattern::tokenize(input_, pattern::TokenizePolicy::lenient);
    if (!tokens) return std::unexpected(tokens.error());
    token_list_ = std::move(*tokens);
    while (token_index_ < token_list_.size()) {
      // By default a pass moves on by one token. change_state and rewind place token_index_
      // themselves and set this to 0, so that the additions below do not step over the token they
      // chose.
      token_increment_ = 1;
      if (token_list_[token_index_].type == pattern::TokenType::end) {
        // The end was reached without a protocol, so the string is relative. Parsing restarts at
        // the first token, which picks the component: "?a" is a search, "#a" a hash and anything
        // else a pathname. A pathname skips nothing, as its first token belongs to it.
        if (state_ == State::init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::search, 1);
          } else {
            change_state(State::pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        // No "@" and no start of a path, search or hash was found, so all of the authority is the
        // host and port: "example.com:80" is now read again from its start as a hostname.
        if (state_ == State::authority) {
          rewind_and_set_state(State::hostname);
          token_index_ += token_increment_;
          continue;
        }
        // Moving to done stores the text of the last component, which the end of the string
        // closes.
        change_state(State::done, 0);
        break;
      }
      // Tokens inside "{...}" never reach run_state, so a "/" or ":" within a group does not end a
      // component. The closing token does go on to run_state, where it matches no delimiter.
      if (is_group_open()) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (is_group_close()) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      if (auto status = run_state(); !status) return std::unexpected(status.error());
      token_index_ += token_increment_;
    }
    // A host given without a port means the default port, not any port. Left unset, the port would
    // be turned into "*" by UrlPattern::create.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  // The states init and authority only look ahead to find out what the text is; together with done
  // they have no component of their own in component_of.
  enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

  // Handles one token outside groups. It either leaves the position alone, and run goes on to the
  // next token, or moves it through change_state or a rewind. The only error is that of a protocol
  // which does not compile.
  Status run_state() {
    switch (state_) {
      case State::init:
        // A ":" shows that the string has a protocol. The protocol state then reads the same
        // tokens again and ends the component at this ":".
        if (is_protocol_suffix()) rewind_and_set_state(State::protocol);
        break;
      case State::protocol:
        if (is_protocol_suffix()) {
          // Must come before change_state: it reads the protocol's text between component_start_
          // and the current token, and change_state moves both.
          if (auto status = compute_protocol_matches_special_scheme_flag(); !status) return status;
          State next_state = State::pathname;
          std::size_t skip = 1;
          if (next_is_authority_slashes()) {
            next_state = State::authority;
            skip = 3;
          } else if (protocol_matches_special_scheme_flag_) {
            next_state = State::authority;
          }
          change_state(next_state, skip);
        }
        break;
      case State::authority:
        // Until an "@" is seen, a ":" could start a password or a port. So the authority is
        // scanned first and then read again: as a username if there is an "@", and as a hostname
        // if a path, search or hash comes before one.
        if (is_identity_terminator()) {
          rewind_and_set_state(State::username);
        } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
          rewind_and_set_state(State::hostname);
        }
        break;
      case State::username:
        if (is_password_prefix()) {
          change_state(State::password, 1);
        } else if (is_identity_terminator()) {
          change_state(State::hostname, 1);
        }
        break;
      case State::password:
        if (is_identity_terminator()) change_state(State::hostname, 1);
        break;
      case State::hostname:
        // Colons inside brackets belong to the address: in "[::1]:8080" only the ":" after the "]"
        // is met at depth 0 and starts the port.
        if (is_ipv6_open()) {
          ++hostname_ipv6_bracket_depth_;
        } else if (is_ipv6_close()) {
          --hostname_ipv6_bracket_depth_;
        } else if (is_port_prefix() && hostname_ipv6_bracket_depth_ == 0) {
          change_state(State::port, 1);
        } else if (is_pathname_start()) {
          // Skips nothing, because the "/" is part of the pathname. "?" and "#" are skipped, as
          // the search and hash are stored without them.
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::port:
        if (is_pathname_start()) {
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::pathname:
        if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::search:
        if (is_hash_prefix()) change_state(State::hash, 1);
        break;
      case State::hash:
      case State::done:
        break;
    }
    return {};
  }

  // Returns where the text of a state is stored, or null for the states that have none;
  // change_state then stores nothing.
  std::optional<std::string>* component_of(State state) {
    switch (state) {
      case State::protocol:
        return &result_.protocol;
      case State::username:
        return &result_.username;
      case State::password:
        return &result_.password;
      case State::hostname:
        return &result_.hostname;
      case State::port:
        return &result_.port;
      case State::pathname:
        return &result_.pathname;
      case State::search:
        return &result_.search;
      case State::hash:
        return &result_.hash;
      default:
        return nullptr;
    }
  }

  // Change state.
  void change_state(State new_state, std::size_t skip) {
    // The finished component is stored before anything moves, since its text runs from
    // component_start_ up to the current token.
    if (std::optional<std::string>* component = component_of(state_)) *component = make_component_string();
    if (state_ != State::init && new_state != State::done) {
      bool before_host = state_ == State::protocol || state_ == State::authority || state_ == State::username ||
                         state_ == State::password;
      bool before_path = before_host || state_ == State::hostname || state_ == State::port;
      if (before_host &&
          (new_state == State::port || new_state == State::pathname || new_state == State::search ||
           new_state == State::hash) &&
          !result_.hostname) {
        result_.hostname = "";
      }
      if (before_path && (new_state == State::search || new_state == State::hash) && !result_.pathname) {
        result_.pathname = protocol_matches_special_scheme_flag_ ? "/" : "";
      }
      if ((before_path || state_ == State::pathname) && new_state == State::hash && !result_.search) {
        result_.search = "";
      }
    }
    state_ = new_state;
    // Steps over the delimiter. The new component starts right after it, and run must not advance
    // again.
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  // Goes back to the start of the current component; in the init state that is the first token.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }

  // Unlike change_state this stores nothing and keeps component_start_, so the same text is read
  // once more under the new state.
  void rewind_and_set_state(State state) {
    rewind();
    state_ = state;
  }

  // Looking ahead past the end gives the last token, so callers can test the next two tokens
  // without checking bounds. The list must not be empty, which holds inside run's loop.
  const pattern::Token& get_safe_token(std::size_t index) const {
    if (index < token_list_.size()) return token_list_[index];
    return token_list_.back();
  }

  // A character is a delimiter only if the tokenizer took it as plain, escaped or invalid text.
  // The ":" that begins a named group such as ":id" is therefore not taken for a protocol or port
  // delimiter.
  bool is_non_special_pattern_char(std::size_t index, std::string_view value) const {
    const pattern::Token& token = get_safe_token(index);
    if (token.value != value) return false;
    return token.type == pattern::TokenType::char_ || token.type == pattern::TokenType::escaped_char ||
           token.type == pattern::TokenType::invalid_char;
  }

  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ":"); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, "/") && is_non_special_pattern_char(token_index_ + 2, "/");
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, "@"); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, "/"); }
  bool is_search_prefix() const {
    // A "?" may also be a modifier. After a name, a regexp, a closing "}" or a "*" it makes that
    // part optional, as in "/:id?"; elsewhere, as in "/a?b", or as the very first token, it starts
    // the search.
    if (is_non_special_pattern_char(token_index_, "?")) return true;
    if (token_list_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const pattern::Token& previous_token = get_safe_token(token_index_ - 1);
    using pattern::TokenType;
    return !(previous_token.type == TokenType::name || previous_token.type == TokenType::regexp ||
             previous_token.type == TokenType::close || previous_token.type == TokenType::asterisk);
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, "#"); }
  bool is_group_open() const { return token_list_[token_index_].type == pattern::TokenType::open; }
  bool is_group_close() const { return token_list_[token_index_].type == pattern::TokenType::close; }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, "["); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, "]"); }

  // Make a component string.
  std::string make_component_string() const {
    const pattern::Token& token = token_list_[token_index_];
    std::size_t start = get_safe_token(component_start_).index;
    std::size_t end = token.index;
    return pattern::to_utf8(std::u32string_view(input_).substr(start, end - start));
  }

  // Compute protocol matches a special scheme flag.
  Status compute_protocol_matches_special_scheme_flag() {
    // The protocol may itself be a pattern, so it is compiled and tried against the special
    // schemes; comparing text would miss "http{s}?".
    std::string protocol_string = make_component_string();
    auto protocol_component =
        PatternComponent::compile(protocol_string, canonicalize_protocol, pattern::default_options());
    if (!protocol_component) return std::unexpected(protocol_component.error());
    if (protocol_component_matches_special_scheme(*protocol_component)) protocol_matches_special_scheme_flag_ = true;
    return {};
  }

  std::u32string input_;
  std::vector<pattern::Token> token_list_;
  UrlPatternInit result_;
  // Counts tokens, not code points: it is an index into token_list_, as token_index_ is.
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  std::size_t group_depth_ = 0;
  int hostname_ipv6_bracket_depth_ = 0;
  // Chooses the state after the protocol in run_state, and the pathname filled in by change_state.
  bool protocol_matches_special_scheme_flag_ = false;
  State state_ = State::init;
};

}  // namespace

// The parsed part list feeds everything else: the regular expression with its group names, the
// normalized pattern string, the regexp flag and the shape. The callback canonicalizes the fixed
// text while the pattern is parsed, and the first step that fails ends the compilation.
Result<PatternComponent> PatternComponent::compile(std::string_view input,
                                                   const pattern::EncodingCallback& encoding_callback,
                                                   const Options& options) {
  auto part_list = pattern::parse_pattern_string(input, options, encoding_callback);
  if (!part_list) return std::unexpected(part_list.error());
  auto [regular_expression_string, name_list] = pattern::generate_regular_expression_and_name_list(*part_list, options);
  PatternComponent component;
  // Compiled even if classify_shape later finds that plain comparison will do, so whether a
  // pattern is accepted does not depend on its shape.
  auto compiled = regex::Regex::compile(regular_expression_string, options.ignore_case);
  if (!compiled) return std::unexpected(type_error(compiled.error().message));
  component.regular_expression_ = std::move(*compiled);
  component.pattern_string_ = pattern::generate_pattern_string(*part_list, options);
  component.group_name_list_ = std::move(name_list);
  for (const pattern::Part& part : *part_list) {
    // Only regular expressions written out in the pattern count here; wildcards do not, though
    // they are matched by groups too.
    if (part.type == pattern::PartType::regexp) component.has_regexp_groups_ = true;
  }
  component.classify_shape(*part_list, options);
  return component;
}

// Finds patterns that execute can decide by comparing text: fixed text alone, or fixed text and
// one wildcard at the very end. Parts "/a" and a wildcard with prefix "/" give the text "/a/"
// before the wildcard. Returning early leaves shape_ untouched.
void PatternComponent::classify_shape(const std::vector<pattern::Part>& part_list, const Options& options) {
  std::string text;
  for (std::size_t index = 0; index < part_list.size(); ++index) {
    const pattern::Part& part = part_list[index];
    // A modifier makes a part optional or repeated, so its text would no longer appear exactly
    // once.
    if (part.modifier != pattern::PartModifier::none) return;
    if (part.type == pattern::PartType::fixed_text) {
      text += part.value;
      continue;
    }
    // Further parts after the wildcard could capture or match in more than one way, and that is
    // left to the regular expression. The wildcard's own suffix is fixed text and allowed.
    if (part.type != pattern::PartType::full_wildcard || index + 1 != part_list.size()) return;
    text += part.prefix;
    // Comparison is byte for byte and cannot ignore case. A bare "*" has no text to compare, so it
    // qualifies even then.
    if (options.ignore_case && !(text.empty() && part.suffix.empty())) return;
    shape_ = Shape::text_around_wildcard;
    exact_text_ = std::move(text);
    text_after_wildcard_ = part.suffix;
    return;
  }
  // Only fixed text was found. A pattern without parts ends here as well, and its empty text
  // matches only an empty input.
  if (options.ignore_case) return;
  shape_ = Shape::exact_text;
  exact_text_ = std::move(text);
}

namespace {

// "." does not match the ECMAScript line terminators, so neither does a wildcard.
bool contains_line_terminator(std::string_view text) {
  // The two byte strings are U+2028 and U+2029 in UTF-8.
  return text.find_first_of("\n\r") != std::string_view::npos || text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace

// Gives nothing for no match, otherwise the captured groups in the order of group_name_list_,
// without the whole match. The shortcuts must return just what the regular expression would: no
// group for exact text, one for a wildcard.
std::optional<std::vector<std::optional<std::string>>> PatternComponent::execute(std::string_view input) const {
  if (shape_ == Shape::exact_text) {
    if (input != exact_text_) return std::nullopt;
    return std::vector<std::optional<std::string>>{};
  }
  if (shape_ == Shape::text_around_wildcard) {
    // The length check keeps the two texts from overlapping. With "ab" before and "ba" after the
    // wildcard, "aba" starts and ends correctly but has 3 characters where 4 are needed; the
    // subtraction below would also wrap around.
    if (input.size() < exact_text_.size() + text_after_wildcard_.size() || !input.starts_with(exact_text_) ||
        !input.ends_with(text_after_wildcard_)) {
      return std::nullopt;
    }
    std::string_view group =
        input.substr(exact_text_.size(), input.size() - exact_text_.size() - text_after_wildcard_.size());
    if (contains_line_terminator(group)) return std::nullopt;
    return std::vector<std::optional<std::string>>{std::string(group)};
  }
  return regular_expression_->match(input);
}

// Create a component match result.
ComponentResult PatternComponent::create_match_result(
    std::string_view input, const std::vector<std::optional<std::string>>& exec_result) const {
  // Names and groups are paired by position. A group that took no part in the match keeps its name
  // and has no value.
  ComponentResult result;
  result.input = std::string(input);
  for (std::size_t index = 0; index < exec_result.size() && index < group_name_list_.size(); ++index) {
    result.groups.emplace_back(group_name_list_[index], exec_result[index]);
  }
  return result;
}

// Process a URLPatternInit.
Result<UrlPatternInit> process_url_pattern_init(const UrlPatternInit& init, InitType type,
                                                const UrlPatternInit& defaults) {
  // Values are layered: first the defaults, then what the base URL supplies, then what init gives
  // itself. The base URL is used up here and is not part of the result.
  UrlPatternInit result = defaults;
  result.base_url.reset();
  std::optional<Url> base_url;
  if (init.base_url) {
    auto parsed = parse(*init.base_url);
    if (!parsed) return std::unexpected(type_error(concat({"invalid base URL \"", *init.base_url, "\""})));
    base_url = std::move(*parsed);
    // A component is inherited only if init sets neither it nor one of the components listed
    // before it. With {pathname: "/x"} the protocol, hostname and port come from the base, while
    // its search and hash are not taken over.
    if (!init.protocol) result.protocol = process_base_url_string(base_url->scheme, type);
    // Credentials are inherited only when a URL is being matched. A pattern leaves them unset, so
    // that create makes them wildcards and a base URL's user name does not restrict the matches.
    if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port && !init.username) {
      result.username = process_base_url_string(base_url->username, type);
    }
    if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port && !init.username &&
        !init.password) {
      result.password = process_base_url_string(base_url->password, type);
    }
    if (!init.protocol && !init.hostname) {
      result.hostname = process_base_url_string(base_url->host_serialized(), type);
    }
    // Needs no escaping: a port is made of digits or is empty.
    if (!init.protocol && !init.hostname && !init.port) result.port = base_url->port_string();
    if (!init.protocol && !init.hostname && !init.port && !init.pathname) {
      result.pathname = process_base_url_string(base_url->path_serialized(), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search) {
      result.search = process_base_url_string(base_url->query.value_or(""), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash) {
      result.hash = process_base_url_string(base_url->fragment.value_or(""), type);
    }
  }
  // From here on init's own values replace inherited ones, and the first that cannot be
  // canonicalized ends the function.
  if (init.protocol) {
    auto value = process_protocol_for_init(*init.protocol, type);
    if (!value) return std::unexpected(value.error());
    result.protocol = std::move(*value);
  }
  if (init.username) {
    auto value = process_username_for_init(*init.username, type);
    if (!value) return std::unexpected(value.error());
    result.username = std::move(*value);
  }
  if (init.password) {
    auto value = process_password_for_init(*init.password, type);
    if (!value) return std::unexpected(value.error());
    result.password = std::move(*value);
  }
  if (init.hostname) {
    auto value = process_hostname_for_init(*init.hostname, type);
    if (!value) return std::unexpected(value.error());
    result.hostname = std::move(*value);
  }
  // Read only after the protocol is settled, whether inherited or given, because it decides which
  // port is the default and how the pathname is canonicalized.
  std::string result_protocol_string = result.protocol.value_or("");
  if (init.port) {
    auto value = process_port_for_init(*init.port, result_protocol_string, type);
    if (!value) return std::unexpected(value.error());
    result.port = std::move(*value);
  }
  if (init.pathname) {
    result.pathname = *init.pathname;
    // A relative pathname replaces what follows the last "/" of the base path: "b" against "/x/y"
    // gives "/x/" and "b", so "/x/b". An opaque base path has no segments to resolve against, and
    // a base path without a "/" leaves the value as it is.
    if (base_url && !base_url->has_opaque_path() && !is_absolute_pathname(*result.pathname, type)) {
      std::string base_url_path = process_base_url_string(base_url->path_serialized(), type);
      std::size_t slash_index = base_url_path.rfind('/');
      if (slash_index != std::string::npos) {
        result.pathname = base_url_path.substr(0, slash_index + 1) + *result.pathname;
      }
    }
    // Comes after the join, so that dot segments can reach into the base path: for a URL, "../b"
    // against "/x/y" is "/x/../b" and ends as "/b".
    auto value = process_pathname_for_init(*result.pathname, result_protocol_string, type);
    if (!value) return std::unexpected(value.error());
    result.pathname = std::move(*value);
  }
  if (init.search) {
    auto value = process_search_for_init(*init.search, type);
    if (!value) return std::unexpected(value.error());
    result.search = std::move(*value);
  }
  if (init.hash) {
    auto value = process_hash_for_init(*init.hash, type);
    if (!value) return std::unexpected(value.error());
    result.hash = std::move(*value);
  }
  return result;
}

Result<UrlPatternInit> parse_constructor_string(std::string_view input) { return ConstructorStringParser(input).run(); }

// Create a URL pattern.
Result<UrlPattern> UrlPattern::create(const UrlPatternInput& input, std::optional<std::string_view> base_url,
                                      UrlPatternOptions options) {
  // Both kinds of input are brought to one UrlPatternInit, and the rest of the function no longer
  // needs to know which it was.
  UrlPatternInit init;
  if (const std::string* text = std::get_if<std::string>(&input)) {
    auto parsed = parse_constructor_string(*text);
    if (!parsed) return std::unexpected(parsed.error());
    init = std::move(*parsed);
    // A string without a protocol has nothing to be relative to. Filling in a wildcard protocol
    // instead would hide the mistake.
    if (!base_url && !init.protocol) return std::unexpected(type_error("relative pattern without a base URL"));
    if (base_url) init.base_url = std::string(*base_url);
  } else {
    // A UrlPatternInit has a base URL field of its own, so a second one would be ambiguous.
    if (base_url) return std::unexpected(type_error("a base URL is only allowed with a pattern string"));
    init = std::get<UrlPatternInit>(input);
  }
  // The defaults are all unset, not empty, so that components nobody specified can be told apart
  // and made wildcards below.
  auto processed = process_url_pattern_init(init, InitType::pattern, UrlPatternInit{});
  if (!processed) return std::unexpected(processed.error());
  UrlPatternInit& processed_init = *processed;
  for (std::optional<std::string>* component :
       {&processed_init.protocol, &processed_init.username, &processed_init.password, &processed_init.hostname,
        &processed_init.port, &processed_init.pathname, &processed_init.search, &processed_init.hash}) {
    if (!*component) *component = "*";
  }
  // A URL reports its default port as "", so a pattern with "https" and "443" could not match
  // unless its port were emptied too. This needs a protocol that is exactly one scheme; "file" is
  // special as well, hence the separate check that a default port exists.
  if (is_special_scheme_string(*processed_init.protocol) && default_port(*processed_init.protocol) &&
      *processed_init.port == std::to_string(*default_port(*processed_init.protocol))) {
    processed_init.port = "";
  }

  UrlPattern url_pattern;
  auto compile = [](PatternComponent& target, const std::string& value, const pattern::EncodingCallback& callback,
                    const Options& component_options) -> Status {
    auto component = PatternComponent::compile(value, callback, component_options);
    if (!component) return std::unexpected(component.error());
    target = std::move(*component);
    return {};
  };
  const Options default_options = pattern::default_options();
  // Compiled first, because the choice of the pathname's options below runs the finished protocol
  // component.
  if (auto s = compile(url_pattern.protocol_, *processed_init.protocol, canonicalize_protocol, default_options); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = compile(url_pattern.username_, *processed_init.username, canonicalize_username, default_options); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = compile(url_pattern.password_, *processed_init.password, canonicalize_password, default_options); !s) {
    return std::unexpected(s.error());
  }
  // The fixed text of a pattern like "[:*]" reaches the callback in pieces, "[:" and "]", which
  // the host parser could not accept as addresses. Such patterns get the check by characters.
  pattern::EncodingCallback hostname_callback = hostname_pattern_is_ipv6_address(*processed_init.hostname)
                                                    ? pattern::EncodingCallback(canonicalize_ipv6_hostname)
                                                    : pattern::EncodingCallback(canonicalize_hostname);
  if (auto s = compile(url_pattern.hostname_, *processed_init.hostname, hostname_callback, pattern::hostname_options());
      !s) {
    return std::unexpected(s.error());
  }
  // The callback sees no protocol, so the digits stay as written; a default port has already been
  // emptied above.
  auto port_callback = [](std::string_view value) { return canonicalize_port(value, std::nullopt); };
  if (auto s = compile(url_pattern.port_, *processed_init.port, port_callback, default_options); !s) {
    return std::unexpected(s.error());
  }
  // The caller's ignore_case applies to the pathname, search and hash only. The components before
  // them are compiled without it.
  Options compile_options = default_options;
  compile_options.ignore_case = options.ignore_case;
  Status pathname_status;
  // If the protocol can match a special scheme, the pathname is compiled as segments; a wildcard
  // protocol falls under this too. Otherwise it is treated as an opaque path, without the pathname
  // options.
  if (protocol_component_matches_special_scheme(url_pattern.protocol_)) {
    Options path_compile_options = pattern::pathname_options();
    path_compile_options.ignore_case = options.ignore_case;
    pathname_status =
        compile(url_pattern.pathname_, *processed_init.pathname, canonicalize_pathname, path_compile_options);
  } else {
    pathname_status =
        compile(url_pattern.pathname_, *processed_init.pathname, canonicalize_opaque_pathname, compile_options);
  }
  if (!pathname_status) return std::unexpected(pathname_status.error());
  if (auto s = compile(url_pattern.search_, *processed_init.search, canonicalize_search, compile_options); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = compile(url_pattern.hash_, *processed_init.hash, canonicalize_hash, compile_options); !s) {
    return std::unexpected(s.error());
  }
  return url_pattern;
}

bool UrlPattern::has_regexp_groups() const {
  return protocol_.has_regexp_groups() || username_.has_regexp_groups() || password_.has_regexp_groups() ||
         hostname_.has_regexp_groups() || port_.has_regexp_groups() || pathname_.has_regexp_groups() ||
         search_.has_regexp_groups() || hash_.has_regexp_groups();
}

// All eight components must match, and the first that does not ends the work. The captures are
// held back until then, so results are built only for a full match.
std::optional<UrlPatternResult> UrlPattern::match(const ComponentValues& values,
                                                  std::vector<UrlPatternInput> inputs) const {
  auto protocol = protocol_.execute(values.protocol);
  if (!protocol) return std::nullopt;
  auto username = username_.execute(values.username);
  if (!username) return std::nullopt;
  auto password = password_.execute(values.password);
  if (!password) return std::nullopt;
  auto hostname = hostname_.execute(values.hostname);
  if (!hostname) return std::nullopt;
  auto port = port_.execute(values.port);
  if (!port) return std::nullopt;
  auto pathname = pathname_.execute(values.pathname);
  if (!pathname) return std::nullopt;
  auto search = search_.execute(values.search);
  if (!search) return std::nullopt;
  auto hash = hash_.execute(values.hash);
  if (!hash) return std::nullopt;
  UrlPatternResult result;
  result.inputs = std::move(inputs);
  result.protocol = protocol_.create_match_result(values.protocol, *protocol);
  result.username = username_.create_match_result(values.username, *username);
  result.password = password_.create_match_result(values.password, *password);
  result.hostname = hostname_.create_match_result(values.hostname, *hostname);
  result.port = port_.create_match_result(values.port, *port);
  result.pathname = pathname_.create_match_result(values.pathname, *pathname);
  result.search = search_.create_match_result(values.search, *search);
  result.hash = hash_.create_match_result(values.hash, *hash);
  return result;
}

// Match.
Result<std::optional<UrlPatternResult>> UrlPattern::exec(const UrlPatternInput& input,
                                                         std::optional<std::string_view> base_url_string) const {
  // Three outcomes are kept apart: an error for a wrong combination of arguments, an empty
  // optional for input that is no valid URL or does not match, and a result for a match.
  ComponentValues values;
  std::vector<UrlPatternInput> inputs{input};
  if (const UrlPatternInit* init = std::get_if<UrlPatternInit>(&input)) {
    if (base_url_string) return std::unexpected(type_error("a base URL is only allowed with a URL string"));
    // Components missing from the input count as empty, not as wildcards: they are values to be
    // matched here, not patterns.
    UrlPatternInit empty_defaults{"", "", "", "", "", "", "", "", std::nullopt};
    auto apply_result = process_url_pattern_init(*init, InitType::url, empty_defaults);
    if (!apply_result) return std::optional<UrlPatternResult>();
    values = {apply_result->protocol.value_or(""), apply_result->username.value_or(""),
              apply_result->password.value_or(""), apply_result->hostname.value_or(""),
              apply_result->port.value_or(""),     apply_result->pathname.value_or(""),
              apply_result->search.value_or(""),   apply_result->hash.value_or("")};
  } else {
    std::optional<Url> base_url;
    if (base_url_string) {
      auto parsed_base = parse(*base_url_string);
      if (!parsed_base) return std::optional<UrlPatternResult>();
      base_url = std::move(*parsed_base);
      // The base URL is recorded as a second input, in the form the caller gave it.
      inputs.emplace_back(std::string(*base_url_string));
    }
    auto url = parse(std::get<std::string>(input), base_url ? &*base_url : nullptr);
    if (!url) return std::optional<UrlPatternResult>();
    // Query and fragment are taken without "?" and "#", unlike the search and hash getters,
    // because the pattern's components are stored without them as well.
    values = {url->scheme,        url->username,          url->password,           url->host_serialized(),
              url->port_string(), url->path_serialized(), url->query.value_or(""), url->fragment.value_or("")};
  }
  return match(values, std::move(inputs));
}

// Follows exec, so input that does not parse is false, and only a wrong combination of arguments
// is an error.
Result<bool> UrlPattern::test(const UrlPatternInput& input, std::optional<std::string_view> base_url) const {
  auto result = exec(input, base_url);
  if (!result) return std::unexpected(result.error());
  return result->has_value();
}

// For a URL that is already parsed: nothing is left to fail, so the answer is a plain bool, and no
// inputs are recorded because the result is dropped.
bool UrlPattern::test(const Url& url) const {
  ComponentValues values{url.scheme,        url.username,          url.password,           url.host_serialized(),
                         url.port_string(), url.path_serialized(), url.query.value_or(""), url.fragment.value_or("")};
  return match(values, {}).has_value();
}

}  // namespace ervo::url
