#include "core/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/text.hpp"
#include "core/url/concat.hpp"
#include "core/url/errors.hpp"
#include "core/url/host.hpp"
#include "core/url/percent_encoding.hpp"

namespace ervo::url {
namespace {

// Lies outside the 0 to 255 that c() gives for real bytes, so neither a NUL nor a 0xFF byte in the
// input can pass for the end.
constexpr int eof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Folds ASCII letters only; bytes from 0x80 up have to match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view segment) { return segment == "." || iequals(segment, "%2e"); }

// Each dot may be literal or encoded in either case, so ".%2E" counts. The longest form has six
// bytes, a bound that path_state uses to skip this test.
bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || iequals(segment, ".%2e") || iequals(segment, "%2e.") || iequals(segment, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// The drive letter must be a whole segment: "C|" and "C:/x" pass, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// A string_view's comparison looks at the size first; a std::string's with a C string calls memcmp every time.
bool is_file_scheme(std::string_view scheme) { return scheme == "file"; }

bool is_scheme_code_point(char c) { return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.'; }

// Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
// trimmed as controls.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Whether any of the eight bytes in `word` is zero.
constexpr bool has_zero_byte(std::uint64_t word) {
  // Subtracting one from a zero byte borrows and sets its top bit; "& ~word" discards bytes whose
  // top bit was set already. The borrow can also mark the byte above a zero, but only when a real
  // zero exists, so the answer for the whole word stays exact.
  return ((word - 0x0101010101010101) & ~word & 0x8080808080808080) != 0;
}

// `input` without ASCII tab or newline; the standard works on scalar values, so an ill-formed UTF-8 sequence counts
// as U+FFFD, as a UTF-8 decoder would make it. Most input needs neither, and is returned as it is; otherwise the
// result is made in `storage`.
std::string_view without_tabs_and_newlines_as_scalar_values(std::string_view input, std::string& storage) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  bool has_tab_or_newline = false;
  std::uint64_t high_bits = 0;
  auto look_at = [&](std::uint64_t word) {
    high_bits |= word;
    // Tab, LF and CR are below 0x20: a word without such a byte (most words) needs no closer look.
    if ((((word - ones * 0x20) & ~word) & 0x8080808080808080) == 0) return;
    has_tab_or_newline = has_zero_byte(word ^ (ones * '\t')) || has_zero_byte(word ^ (ones * '\n')) ||
                         has_zero_byte(word ^ (ones * '\r'));
  };
  if (input.size() >= 8) {
    std::uint64_t word;
    std::size_t i = 0;
    for (; i + 8 <= input.size() && !has_tab_or_newline; i += 8) {
      std::memcpy(&word, input.data() + i, 8);
      look_at(word);
    }
    // The last bytes as one word that overlaps the one before.
    std::memcpy(&word, input.data() + input.size() - 8, 8);
    look_at(word);
  } else {
    for (char c : input) {
      has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
      high_bits |= static_cast<unsigned char>(c);
    }
  }
  bool ascii = (high_bits & 0x8080808080808080) == 0;
  if (!has_tab_or_newline && ascii) return input;
  if (has_tab_or_newline) {
    storage.clear();
    storage.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') storage += c;
    }
    input = storage;
  }
  if (text::is_valid_utf8(input)) return input;
  storage = text::utf8_lossy(input);
  return storage;
}

// The code points that end a run of code points a state only collects.
// The second table adds the backslash, which ends the same runs in a special URL.
struct StopSet {
  std::array<std::array<bool, 256>, 2> contains{};
  constexpr explicit StopSet(std::string_view stops) {
    for (char c : stops) {
      contains[0][static_cast<unsigned char>(c)] = true;
      contains[1][static_cast<unsigned char>(c)] = true;
    }
    contains[1]['\\'] = true;
  }
};
// A colon is not a stop: the authority state collects "user:pass" or "host:port" whole, and only a
// later "@" tells which of the two it was.
constexpr StopSet authority_stops("@/?#");
// The colon and brackets are stops because host_state must see each one to tell a port separator
// from a colon inside an IPv6 address.
constexpr StopSet host_stops(":[]/?#");
// The space is a stop because its encoding depends on the byte after it.
constexpr StopSet opaque_path_stops("?# ");

// What a collecting state does with each byte: takes it as it is, stops before it, or takes it percent-encoded.
enum class ByteAction : std::uint8_t { take, stop, encode };
using ActionTable = std::array<ByteAction, 256>;

ActionTable make_action_table(std::string_view stops, EncodeSet set) {
  // Zero-initialized entries mean take, the first enumerator.
  ActionTable table{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    if (in_encode_set(static_cast<unsigned char>(byte), set)) table[byte] = ByteAction::encode;
  }
  // Written after the encode entries so that stop wins for a byte that is in both, such as "?" in
  // the path set. Where "?" is not listed as a stop, it stays encoded and becomes "%3F".
  for (char c : stops) table[static_cast<unsigned char>(c)] = ByteAction::stop;
  return table;
}

// The path state's table: a backslash ends a segment of a special URL; with a state override "?" and "#" are part
// of the path.
const ActionTable& path_actions(bool special, bool state_override) {
  // The order has to match the index computed below: special adds 2 and an override adds 1, so a
  // special URL without an override uses entry 2, which stops at slash, "?", "#" and backslash.
  static const ActionTable tables[4] = {
      make_action_table("/?#", EncodeSet::path),
      make_action_table("/", EncodeSet::path),
      make_action_table("/?#\\", EncodeSet::path),
      make_action_table("/\\", EncodeSet::path),
  };
  return tables[(special ? 2 : 0) + (state_override ? 1 : 0)];
}

// The special scheme that the input starts with, followed by ":", or an empty view.
std::string_view special_scheme_prefix(std::string_view input) {
  auto starts_with = [&](std::string_view scheme) {
    if (input.size() <= scheme.size() || input[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if ((input[i] | 0x20) != scheme[i]) return false;  // the schemes are lower-case letters only
    }
    return true;
  };
  // Each pair: the longer name first, as the shorter one is its prefix or shares its first letter.
  auto either = [&](std::string_view one, std::string_view other) {
    if (starts_with(one)) return one;
    return starts_with(other) ? other : std::string_view();
  };
  switch (input.empty() ? 0 : input[0] | 0x20) {
    case 'h':
      return either("https", "http");
    case 'w':
      return either("wss", "ws");
    case 'f':
      return either("file", "ftp");
    default:
      return {};
  }
}

// One run of the basic URL parser. Each state of the standard is one member function; a state tells the machine to
// go on or to stop with its result. `special_scheme` is the special scheme that the input starts with (followed by
// ":"), as special_scheme_prefix finds it, or empty; only the parser without a state override asks for it.
class BasicUrlParser {
 public:
  BasicUrlParser(std::string_view input, const Url* base, Url& url, std::optional<ParserState> state_override,
                 std::string_view special_scheme = {})
      : input_(input),
        special_scheme_(special_scheme),
        base_(base),
        url_(url),
        state_override_(state_override),
        state_(state_override.value_or(ParserState::scheme_start)),
        special_(state_override && url.is_special()) {}  // without an override, the URL is still empty

  Status run() {
    for (;; ++pointer_) {
      if (const Outcome outcome = run_state(); outcome != Outcome::next) {
        if (outcome == Outcome::done) return {};
        return std::unexpected(std::move(error_));
      }
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return {};
  }

 private:
  // What a state tells the parser's loop: go on, stop with success, or stop with the failure in error_. (A small
  // value: the loop asks every state.)
  enum class Outcome : std::uint8_t { next, done, failed };

  static Outcome next() { return Outcome::next; }
  static Outcome done() { return Outcome::done; }
  Outcome failure(std::string_view message) {
    error_.message = message;
    return Outcome::failed;
  }
  Outcome failure(Error&& error) {
    error_ = std::move(error);
    return Outcome::failed;
  }

  int c() const {
    // A pointer before the start (-1) is past the end as an unsigned number.
    if (static_cast<std::size_t>(pointer_) >= input_.size()) return eof;
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]);
  }
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    auto start = static_cast<std::size_t>(pointer_);
    return start <= input_.size() ? std::string_view(input_).substr(start) : std::string_view();
  }
  bool special_backslash() const { return special_ && c() == '\\'; }

  // The position of the first of `stops` at or after the pointer (a backslash among them only for a special URL,
  // unless told otherwise), or the end of the input: the states that only collect code points take them up to there
  // in one piece.
  std::size_t run_end(const StopSet& stops) const { return run_end(stops, special_); }
  std::size_t run_end(const StopSet& stops, bool backslash_stops) const {
    return run_end(stops, backslash_stops, static_cast<std::size_t>(pointer_));
  }
  std::size_t run_end(const StopSet& stops, bool backslash_stops, std::size_t start) const {
    const std::array<bool, 256>& table = stops.contains[backslash_stops ? 1 : 0];
    std::size_t i = start;
    // Eight bytes at a time while none of them stops the run: one test for the eight (a long host, say).
    for (; i + 8 <= input_.size(); i += 8) {
      bool any = false;
      for (std::size_t k = 0; k < 8; ++k) any |= table[static_cast<unsigned char>(input_[i + k])];
      if (any) break;
    }
    for (; i < input_.size(); ++i) {
      if (table[static_cast<unsigned char>(input_[i])]) return i;
    }
    return input_.size();
  }
  // Appends the code points from the pointer up to the first that `actions` stops at (or the end), percent-encoded
  // where it says so, in one pass; returns where it stopped.
  std::size_t encode_run(std::string& out, const ActionTable& actions) const {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    auto start = static_cast<std::size_t>(pointer_);
    std::size_t i = start;
    while (i < input_.size()) {
      auto byte = static_cast<unsigned char>(input_[i]);
      ByteAction action = actions[byte];
      if (action == ByteAction::take) {
        ++i;
        continue;
      }
      out.append(input_.data() + start, i - start);
      if (action == ByteAction::stop) return i;
      const char escaped[3] = {'%', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
      out.append(escaped, 3);
      start = ++i;
    }
    out.append(input_.data() + start, i - start);
    return i;
  }
  std::string_view run_to(std::size_t end) const {
    auto start = static_cast<std::size_t>(pointer_);
    return std::string_view(input_).substr(start, end - start);
  }
  // Leaves the pointer on the last code point of a run, for the parser's loop to move past it.
  void finish_run(std::size_t end) { pointer_ = static_cast<std::ptrdiff_t>(end) - 1; }

  // Shorten a URL's path.
  void shorten_path() {
    std::string& path = url_.serialized_path;
    // One segment: no "/" after the first (counting them all would make a run of ".." quadratic).
    if (is_file_scheme(url_.scheme) && path.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(url_.first_path_segment())) {
      return;
    }
    if (!path.empty()) path.resize(path.rfind('/'));
  }

  Outcome run_state() {
    switch (state_) {
      case ParserState::scheme_start:
        return scheme_start_state();
      case ParserState::scheme:
        return scheme_state();
      case ParserState::no_scheme:
        return no_scheme_state();
      case ParserState::special_relative_or_authority:
        return special_relative_or_authority_state();
      case ParserState::path_or_authority:
        return path_or_authority_state();
      case ParserState::relative:
        return relative_state();
      case ParserState::relative_slash:
        return relative_slash_state();
      case ParserState::special_authority_slashes:
        return special_authority_slashes_state();
      case ParserState::special_authority_ignore_slashes:
        return special_authority_ignore_slashes_state();
      case ParserState::authority:
        return authority_state();
      case ParserState::host:
      case ParserState::hostname:
        return host_state();
      case ParserState::port:
        return port_state();
      case ParserState::file:
        return file_state();
      case ParserState::file_slash:
        return file_slash_state();
      case ParserState::file_host:
        return file_host_state();
      case ParserState::path_start:
        return path_start_state();
      case ParserState::path:
        return path_state();
      case ParserState::opaque_path:
        return opaque_path_state();
      case ParserState::query:
        return query_state();
      case ParserState::fragment:
        return fragment_state();
    }
    return failure(errors::relative_without_base);  // not reached: every state is handled above
  }

  Outcome scheme_start_state() {
    if (!state_override_ && pointer_ == 0) {
      // A special scheme known from the first bytes: the scheme state would only collect and lower-case them.
      if (!special_scheme_.empty()) {
        buffer_ = special_scheme_;
        pointer_ = static_cast<std::ptrdiff_t>(special_scheme_.size());
        state_ = ParserState::scheme;
        return scheme_state();
      }
    }
    if (is_ascii_alpha(c())) {
      buffer_ += ascii_lower(c());
      state_ = ParserState::scheme;
    } else if (!state_override_) {
      state_ = ParserState::no_scheme;
      --pointer_;
    } else {
      return failure(errors::relative_without_base);
    }
    return next();
  }

  Outcome scheme_state() {
    int ch = c();
    if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
      auto end = static_cast<std::size_t>(pointer_);
      while (end < input_.size() && is_scheme_code_point(input_[end])) ++end;
      std::size_t at = buffer_.size();
      buffer_ += run_to(end);
      for (std::size_t i = at; i < buffer_.size(); ++i) buffer_[i] = ascii_lower(buffer_[i]);
      finish_run(end);
    } else if (ch == ':') {
      if (state_override_) {
        if (special_ != is_special_scheme(buffer_)) return done();
        if ((url_.includes_credentials() || url_.port) && is_file_scheme(buffer_)) return done();
        if (is_file_scheme(url_.scheme) && url_.host && url_.host->empty()) return done();
      }
      url_.scheme = buffer_;
      special_ = is_special_scheme(url_.scheme);
      if (state_override_) {
        if (url_.port && url_.port == default_port(url_.scheme)) url_.port.reset();
        return done();
      }
      buffer_.clear();
      if (is_file_scheme(url_.scheme)) {
        state_ = ParserState::file;
      } else if (special_ && base_ && base_->scheme == url_.scheme) {
        state_ = ParserState::special_relative_or_authority;
      } else if (special_) {
        // The special authority slashes state and the special authority ignore slashes state together skip every
        // "/" and "\\" that follows, whatever their number: straight to the authority.
        auto next = static_cast<std::size_t>(pointer_) + 1;
        while (next < input_.size() && (input_[next] == '/' || input_[next] == '\\')) ++next;
        pointer_ = static_cast<std::ptrdiff_t>(next) - 1;
        state_ = ParserState::authority;
      } else if (remaining().starts_with('/')) {
        state_ = ParserState::path_or_authority;
        ++pointer_;
      } else {
        url_.opaque_path = "";
        url_.serialized_path.clear();
        state_ = ParserState::opaque_path;
      }
    } else if (!state_override_) {
      buffer_.clear();
      state_ = ParserState::no_scheme;
      pointer_ = -1;
    } else {
      return failure(errors::relative_without_base);
    }
    return next();
  }

  Outcome no_scheme_state() {
    if (base_ == nullptr) return failure(errors::relative_without_base);
    if (base_->has_opaque_path() && c() != '#') return failure(errors::relative_with_opaque_base);
    if (base_->has_opaque_path()) {
      url_.scheme = base_->scheme;
      special_ = base_->is_special();
      url_.opaque_path = base_->opaque_path;
      url_.serialized_path.clear();
      url_.query = base_->query;
      url_.fragment = "";
      state_ = ParserState::fragment;
    } else if (base_->scheme != "file") {
      state_ = ParserState::relative;
      --pointer_;
    } else {
      state_ = ParserState::file;
      --pointer_;
    }
    return next();
  }

  Outcome special_relative_or_authority_state() {
    if (c() == '/' && remaining().starts_with('/')) {
      state_ = ParserState::special_authority_ignore_slashes;
      ++pointer_;
    } else {
      state_ = ParserState::relative;
      --pointer_;
    }
    return next();
  }

  Outcome path_or_authority_state() {
    if (c() == '/') {
      state_ = ParserState::authority;
    } else {
      state_ = ParserState::path;
      --pointer_;
    }
    return next();
  }

  Outcome relative_state() {
    url_.scheme = base_->scheme;
    special_ = base_->is_special();
    if (c() == '/') {
      state_ = ParserState::relative_slash;
    } else if (special_backslash()) {
      state_ = ParserState::relative_slash;
    } else {
      url_.username = base_->username;
      url_.password = base_->password;
      url_.host = base_->host;
      url_.port = base_->port;
      url_.serialized_path = base_->serialized_path;
      url_.query = base_->query;
      if (c() == '?') {
        url_.query = "";
        state_ = ParserState::query;
      } else if (c() == '#') {
        url_.fragment = "";
        state_ = ParserState::fragment;
      } else if (c() != eof) {
        url_.query.reset();
        shorten_path();
        state_ = ParserState::path;
        --pointer_;
      }
    }
    return next();
  }

  Outcome relative_slash_state() {
    if (special_ && (c() == '/' || c() == '\\')) {
      state_ = ParserState::special_authority_ignore_slashes;
    } else if (c() == '/') {
      state_ = ParserState::authority;
    } else {
      url_.username = base_->username;
      url_.password = base_->password;
      url_.host = base_->host;
      url_.port = base_->port;
      state_ = ParserState::path;
      --pointer_;
    }
    return next();
  }

  Outcome special_authority_slashes_state() {
    if (c() == '/' && remaining().starts_with('/')) {
      state_ = ParserState::special_authority_ignore_slashes;
      ++pointer_;
    } else {
      state_ = ParserState::special_authority_ignore_slashes;
      --pointer_;
    }
    return next();
  }

  Outcome special_authority_ignore_slashes_state() {
    if (c() != '/' && c() != '\\') {
      state_ = ParserState::authority;
      --pointer_;
    }
    return next();
  }

  // The authority state, over the whole authority at once: the standard's state takes code points up to the last
  // "@" as userinfo (every earlier "@" percent-encoded, the first ":" splitting username from password) and goes back
  // to the host state right after that "@", or to the start when there is none.
  Outcome authority_state() {
    auto start = static_cast<std::size_t>(pointer_);
    std::size_t end = run_end(authority_stops);
    std::size_t at = std::string_view::npos;
    while (end < input_.size() && input_[end] == '@') {
      at = end - start;
      end = run_end(authority_stops, special_, end + 1);
    }
    const std::string_view authority = run_to(end);
    if (at != std::string_view::npos) {
      if (at + 1 == authority.size()) return failure(errors::empty_host);
      std::string_view userinfo = authority.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      percent_encode_append(url_.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos) {
        percent_encode_append(url_.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      }
      start += at + 1;
    }
    pointer_ = static_cast<std::ptrdiff_t>(start) - 1;
    state_ = ParserState::host;
    return next();
  }

  // The host state and the hostname state.
  Outcome host_state() {
    int ch = c();
    if (state_override_ && is_file_scheme(url_.scheme)) {
      --pointer_;
      state_ = ParserState::file_host;
      return next();
    }
    if (buffer_.empty() && !inside_brackets_ && ch != '[') {
      // A host without brackets is taken straight from the input, up to the code point that ends it.
      std::size_t end = run_end(host_stops);
      int stop = end < input_.size() ? static_cast<unsigned char>(input_[end]) : eof;
      if (stop != '[' && stop != ']') {
        const std::string_view host = run_to(end);
        pointer_ = static_cast<std::ptrdiff_t>(end);
        return end_of_host(stop, host);
      }
    }
    if ((ch == ':' && !inside_brackets_) || ch == eof || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
      const std::string host = std::move(buffer_);
      buffer_.clear();
      return end_of_host(ch, host);
    }
    if (ch == '[' || ch == ']' || ch == ':') {
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(ch);
    } else {
      std::size_t end = run_end(host_stops);
      buffer_ += run_to(end);
      finish_run(end);
    }
    return next();
  }

  // The host state at the ":" before the port or at the end of the host (the pointer on it), with the host's text.
  Outcome end_of_host(int ch, std::string_view text) {
    if (ch == ':') {
      if (text.empty()) return failure(errors::empty_host);
      if (state_override_ == ParserState::hostname) return failure(errors::invalid_domain_character);
      auto host = parse_host(text, !special_);
      if (!host) return failure(std::move(host.error()));
      url_.host = std::move(*host);
      state_ = ParserState::port;
      return next();
    }
    --pointer_;
    if (special_ && text.empty()) return failure(errors::empty_host);
    if (state_override_ && text.empty() && (url_.includes_credentials() || url_.port)) {
      return failure(errors::empty_host);
    }
    auto host = parse_host(text, !special_);
    if (!host) return failure(std::move(host.error()));
    url_.host = std::move(*host);
    state_ = ParserState::path_start;
    if (state_override_) return done();
    return next();
  }

  Outcome port_state() {
    int ch = c();
    if (is_ascii_digit(ch)) {
      auto end = static_cast<std::size_t>(pointer_);
      while (end < input_.size() && is_ascii_digit(input_[end])) ++end;
      buffer_ += run_to(end);
      finish_run(end);
    } else if (ch == eof || ch == '/' || ch == '?' || ch == '#' || special_backslash() || state_override_) {
      if (!buffer_.empty()) {
        std::uint32_t port = 0;
        for (char digit : buffer_) {
          port = port * 10 + static_cast<std::uint32_t>(digit - '0');
          if (port > 65535) return failure(errors::invalid_port);
        }
        if (default_port(url_.scheme) == port) {
          url_.port.reset();
        } else {
          url_.port = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
        if (state_override_) return done();
      }
      if (state_override_) return failure(errors::invalid_port);
      state_ = ParserState::path_start;
      --pointer_;
    } else {
      return failure(errors::invalid_port);
    }
    return next();
  }

  Outcome file_state() {
    url_.scheme = "file";
    special_ = true;
    url_.host = "";
    int ch = c();
    if (ch == '/' || ch == '\\') {
      state_ = ParserState::file_slash;
    } else if (base_ && is_file_scheme(base_->scheme)) {
      url_.host = base_->host;
      url_.serialized_path = base_->serialized_path;
      url_.query = base_->query;
      if (ch == '?') {
        url_.query = "";
        state_ = ParserState::query;
      } else if (ch == '#') {
        url_.fragment = "";
        state_ = ParserState::fragment;
      } else if (ch != eof) {
        url_.query.reset();
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          url_.serialized_path.clear();
        }
        state_ = ParserState::path;
        --pointer_;
      }
    } else {
      state_ = ParserState::path;
      --pointer_;
    }
    return next();
  }

  Outcome file_slash_state() {
    int ch = c();
    if (ch == '/' || ch == '\\') {
      state_ = ParserState::file_host;
    } else {
      if (base_ && is_file_scheme(base_->scheme)) {
        url_.host = base_->host;
        if (!starts_with_windows_drive_letter(from_pointer()) &&
            is_normalized_windows_drive_letter(base_->first_path_segment())) {
          url_.serialized_path += '/';
          url_.serialized_path += base_->first_path_segment();
        }
      }
      state_ = ParserState::path;
      --pointer_;
    }
    return next();
  }

  Outcome file_host_state() {
    int ch = c();
    if (ch == eof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
      --pointer_;
      if (!state_override_ && is_windows_drive_letter(buffer_)) {
        state_ = ParserState::path;
      } else if (buffer_.empty()) {
        url_.host = "";
        if (state_override_) return done();
        state_ = ParserState::path_start;
      } else {
        auto host = parse_host(buffer_, !special_);
        if (!host) return failure(std::move(host.error()));
        if (*host == "localhost") host->clear();
        url_.host = std::move(*host);
        if (state_override_) return done();
        buffer_.clear();
        state_ = ParserState::path_start;
      }
    } else {
      buffer_ += static_cast<char>(ch);
    }
    return next();
  }

  Outcome path_start_state() {
    int ch = c();
    if (special_) {
      state_ = ParserState::path;
      if (ch != '/' && ch != '\\') --pointer_;
    } else if (!state_override_ && ch == '?') {
      url_.query = "";
      state_ = ParserState::query;
    } else if (!state_override_ && ch == '#') {
      url_.fragment = "";
      state_ = ParserState::fragment;
    } else if (ch != eof) {
      state_ = ParserState::path;
      if (ch != '/') --pointer_;
    } else if (state_override_ && !url_.host) {
      url_.serialized_path += '/';
    }
    return next();
  }

  // The path state. It stays in its own loop from segment to segment, for the parser's loop to see only the end of
  // the path. A segment that cannot be a dot segment is encoded straight into the path, not through the buffer.
  Outcome path_state() {
    const ActionTable& actions = path_actions(special_, state_override_.has_value());
    while (true) {
      int ch = c();
      bool slash = ch == '/' || special_backslash();
      if (ch != eof && !slash && (state_override_ || (ch != '?' && ch != '#'))) {
        // A segment that starts with "." or "%" may be a dot segment: it is collected in the buffer first.
        if (!buffer_.empty() || ch == '.' || ch == '%') {
          pointer_ = static_cast<std::ptrdiff_t>(encode_run(buffer_, actions));
          continue;
        }
        std::string& path = url_.serialized_path;
        const bool first = path.empty();
        path += '/';
        pointer_ = static_cast<std::ptrdiff_t>(encode_run(path, actions));
        if (first && is_file_scheme(url_.scheme) && is_windows_drive_letter(std::string_view(path).substr(1)))
          path[2] = ':';
        ch = c();
        slash = ch == '/' || special_backslash();
      } else if (may_be_dot_segment(buffer_) && is_double_dot_segment(buffer_)) {
        shorten_path();
        if (!slash) url_.serialized_path += '/';
      } else if (may_be_dot_segment(buffer_) && is_single_dot_segment(buffer_)) {
        if (!slash) url_.serialized_path += '/';
      } else {
        if (is_file_scheme(url_.scheme) && url_.serialized_path.empty() && is_windows_drive_letter(buffer_))
          buffer_[1] = ':';
        url_.serialized_path += '/';
        url_.serialized_path += buffer_;
      }
      buffer_.clear();
      if (ch == '?') {
        url_.query = "";
        state_ = ParserState::query;
      }
      if (ch == '#') {
        url_.fragment = "";
        state_ = ParserState::fragment;
      }
      if (!slash) return next();
      ++pointer_;
    }
  }

  static bool may_be_dot_segment(std::string_view segment) {
    return !segment.empty() && segment.size() <= 6 && (segment[0] == '.' || segment[0] == '%');
  }

  Outcome opaque_path_state() {
    int ch = c();
    if (ch == '?') {
      url_.query = "";
      state_ = ParserState::query;
    } else if (ch == '#') {
      url_.fragment = "";
      state_ = ParserState::fragment;
    } else if (ch == ' ') {
      // A space right before the query or fragment would be lost when the URL is parsed again: it is encoded.
      std::string_view rest = remaining();
      *url_.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
    } else if (ch != eof) {
      // A backslash is part of an opaque path, whatever the scheme (URL Pattern parses opaque paths into a URL whose
      // scheme is special).
      std::size_t end = run_end(opaque_path_stops, false);
      percent_encode_append(*url_.opaque_path, run_to(end), EncodeSet::c0_control);
      finish_run(end);
    }
    return next();
  }

  Outcome query_state() {
    int ch = c();
    if ((!state_override_ && ch == '#') || ch == eof) {
      EncodeSet set = special_ ? EncodeSet::special_query : EncodeSet::query;
      if (!url_.query) url_.query = "";
      percent_encode_append(*url_.query, buffer_, set);
      buffer_.clear();
      if (ch == '#') {
        url_.fragment = "";
        state_ = ParserState::fragment;
      }
    } else {
      // Encoding is byte by byte, so the query's code points are encoded as they are taken.
      auto start = static_cast<std::size_t>(pointer_);
      std::size_t end = state_override_ ? input_.size() : input_.find('#', start);
      if (end == std::string::npos) end = input_.size();
      if (!url_.query) url_.query = "";
      percent_encode_append(*url_.query, run_to(end), special_ ? EncodeSet::special_query : EncodeSet::query);
      finish_run(end);
    }
    return next();
  }

  Outcome fragment_state() {
    if (c() != eof) {
      if (!url_.fragment) url_.fragment = "";
      percent_encode_append(*url_.fragment, run_to(input_.size()), EncodeSet::fragment);
      finish_run(input_.size());
    }
    return next();
  }

  std::string_view input_;  // kept alive by the caller
  std::string_view special_scheme_;
  const Url* base_;
  Url& url_;
  std::optional<ParserState> state_override_;
  ParserState state_;
  std::string buffer_;
  bool inside_brackets_ = false;
  bool special_;  // whether url_'s scheme is special, kept as the scheme changes
  Error error_;   // the failure, once a state has failed
  // Signed because states step back to -1, one before the first byte.
  std::ptrdiff_t pointer_ = 0;
};

// What the basic URL parser takes as it is, per component, in an address of the commonest shape (see
// parse_common_address): a byte outside these needs encoding, ends the component or has a meaning of its own.
enum CommonByte : std::uint8_t {
  userinfo_byte = 1,
  host_byte = 2,
  path_byte = 4,
  special_query_byte = 8,
  fragment_byte = 16,
  opaque_path_byte = 32,
  query_byte = 64,
};

const std::array<std::uint8_t, 256> common_bytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0; byte < 0x80; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    std::uint8_t classes = 0;
    if (!in_encode_set(c, EncodeSet::userinfo)) classes |= userinfo_byte;
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.') classes |= host_byte;
    if (!in_encode_set(c, EncodeSet::path) && c != '/' && c != '\\') classes |= path_byte;
    if (!in_encode_set(c, EncodeSet::special_query)) classes |= special_query_byte;
    if (!in_encode_set(c, EncodeSet::fragment)) classes |= fragment_byte;
    // A space in an opaque path may need encoding, depending on what follows it.
    if (!in_encode_set(c, EncodeSet::c0_control) && c != ' ' && c != '?' && c != '#') classes |= opaque_path_byte;
    if (!in_encode_set(c, EncodeSet::query)) classes |= query_byte;
    table[byte] = classes;
  }
  return table;
}();

bool all_of_class(std::string_view text, CommonByte byte_class) {
  return std::ranges::all_of(
      text, [byte_class](char c) { return (common_bytes[static_cast<unsigned char>(c)] & byte_class) != 0; });
}

// The end of the run of `byte_class` bytes from `at`.
std::size_t end_of_class(std::string_view text, std::size_t at, CommonByte byte_class) {
  while (at < text.size() && (common_bytes[static_cast<unsigned char>(text[at])] & byte_class) != 0) ++at;
  return at;
}

// The query and the fragment of an address that the one pass takes (see parse_common_address), from `at` to the end
// of the input: each only of bytes of its class, and then set in `url`. Returns false, with `url` untouched,
// otherwise.
bool take_common_query_and_fragment(std::string_view input, std::size_t at, CommonByte query_class, Url& url) {
  std::size_t query_start = std::string_view::npos;
  if (at < input.size() && input[at] == '?') {
    query_start = at + 1;
    at = end_of_class(input, query_start, query_class);
  }
  const std::size_t query_end = at;
  std::size_t fragment_start = std::string_view::npos;
  if (at < input.size() && input[at] == '#') {
    fragment_start = at + 1;
    at = end_of_class(input, fragment_start, fragment_byte);
  }
  if (at != input.size()) return false;
  if (query_start != std::string_view::npos) url.query.emplace(input.substr(query_start, query_end - query_start));
  if (fragment_start != std::string_view::npos) url.fragment.emplace(input.substr(fragment_start));
  return true;
}

// The basic URL parser's result, without a base or state override, for an address of the commonest shape, in one
// pass: a special scheme followed by exactly "//"; a userinfo, if any, and a port of bytes that need no encoding (a
// file URL has neither); a host of lower-case ASCII letters, digits, "-" and "." whose last label does not start with
// a digit (so it needs no mapping and is no IPv4 address), empty only in a file URL; path segments, a query and a
// fragment that need no encoding, none of the segments starting with "." or "%" (a possible dot segment), and a file
// URL's first segment no Windows drive letter. Every component is then the input's own text (a file URL's
// "localhost" aside), and a base URL makes no difference (a special scheme followed by "//" goes to the authority
// either way, "file://" to the file host state). `scheme` is the special scheme the input starts with, or empty.
// Returns false, with `url` untouched, for any other input: the state machine parses it then.
bool parse_common_address(std::string_view input, std::string_view scheme, Url& url) {
  // A longer address is rare, and its per-byte work outweighs what this pass saves, which it could waste by failing
  // at the end (at a host's last label, say).
  constexpr std::size_t longest = 2048;
  if (input.size() > longest || scheme.empty()) return false;
  const bool file = is_file_scheme(scheme);
  std::size_t at = scheme.size() + 1;
  if (input.size() < at + 3 || input[at] != '/' || input[at + 1] != '/') return false;
  at += 2;
  const std::size_t authority_start = at;
  // Most authorities are a host alone: its bytes first, a userinfo and port looked for only after a byte that may
  // start one.
  at = end_of_class(input, at, host_byte);
  std::string_view host = input.substr(authority_start, at - authority_start);
  std::string_view username;
  std::string_view password;
  std::optional<std::string_view> port_digits;
  if (!file && at < input.size() && (input[at] == ':' || input[at] == '@')) {
    std::size_t host_start = authority_start;
    for (; at < input.size(); ++at) {
      const char c = input[at];
      if (c == '/' || c == '?' || c == '#' || c == '\\') break;
      if (c == '@') host_start = at + 1;
    }
    if (host_start != authority_start) {
      const std::string_view userinfo = input.substr(authority_start, host_start - 1 - authority_start);
      const std::size_t colon = userinfo.find(':');
      username = userinfo.substr(0, colon);
      if (colon != std::string_view::npos) password = userinfo.substr(colon + 1);
      if (!all_of_class(username, userinfo_byte) || !all_of_class(password, userinfo_byte)) return false;
    }
    const std::string_view host_and_port = input.substr(host_start, at - host_start);
    const std::size_t colon = host_and_port.find(':');
    host = host_and_port.substr(0, colon);
    if (!all_of_class(host, host_byte)) return false;
    if (colon != std::string_view::npos) port_digits = host_and_port.substr(colon + 1);
  } else if (at < input.size() && input[at] != '/' && input[at] != '?' && input[at] != '#') {
    return false;  // a byte that a host needs mapped, or a backslash
  }
  if (host.empty() && !file) return false;
  if (!host.empty()) {
    const std::string_view last_label = host.substr(host.substr(0, host.size() - 1).rfind('.') + 1);
    if (is_ascii_digit(last_label[0])) return false;
  }
  if (file && host == "localhost") host = {};
  // The port as a number, 0 without one: an optional built here and copied into the URL would be stored piecewise
  // and then read as one word, which stalls the processor.
  std::uint32_t port = 0;
  bool has_port = false;
  if (port_digits) {
    if (port_digits->size() > 5 || !std::ranges::all_of(*port_digits, [](char c) { return is_ascii_digit(c); })) {
      return false;
    }
    for (const char digit : *port_digits) port = port * 10 + static_cast<std::uint32_t>(digit - '0');
    if (port > 65535) return false;
    has_port = !port_digits->empty() && port != default_port(scheme);
  }
  const std::size_t path_start = at;
  while (at < input.size() && input[at] == '/') {
    ++at;
    if (at < input.size() && (input[at] == '.' || input[at] == '%')) return false;
    const std::size_t segment_start = at;
    at = end_of_class(input, at, path_byte);
    // A file URL's path that starts with a Windows drive letter has rules of its own.
    if (file && segment_start == path_start + 1 &&
        is_windows_drive_letter(input.substr(segment_start, at - segment_start))) {
      return false;
    }
  }
  const std::size_t path_end = at;
  if (!take_common_query_and_fragment(input, at, special_query_byte, url)) return false;

  // `url` is a new record: its members are set only where they are not empty, each made in place.
  url.scheme.append(scheme);
  if (!username.empty()) url.username.append(username);
  if (!password.empty()) url.password.append(password);
  url.host.emplace(host);
  if (has_port) url.port = static_cast<std::uint16_t>(port);
  // A special URL's path has at least one segment: "" when the input's path is empty.
  if (path_end == path_start) {
    url.serialized_path.push_back('/');
  } else {
    url.serialized_path.append(input.substr(path_start, path_end - path_start));
  }
  return true;
}

// The same for a non-special URL with an opaque path: a scheme, ":", anything but "/", and then an opaque path, a
// query and a fragment that need no encoding and hold no space.
bool parse_common_opaque_address(std::string_view input, Url& url) {
  constexpr std::size_t longest = 2048;
  if (input.size() > longest || input.empty() || !is_ascii_alpha(static_cast<unsigned char>(input[0]))) return false;
  std::size_t at = 1;
  while (at < input.size() && is_scheme_code_point(input[at])) ++at;
  if (at == input.size() || input[at] != ':') return false;
  const std::size_t scheme_end = at++;
  if (at < input.size() && input[at] == '/') return false;
  const std::size_t path_start = at;
  at = end_of_class(input, at, opaque_path_byte);
  const std::size_t path_end = at;
  if (!take_common_query_and_fragment(input, at, query_byte, url)) return false;

  url.scheme.append(input.substr(0, scheme_end));
  for (char& c : url.scheme) c = ascii_lower(static_cast<unsigned char>(c));
  url.opaque_path.emplace(input.substr(path_start, path_end - path_start));
  return true;
}

constexpr std::size_t max_url_size = std::numeric_limits<std::uint32_t>::max();

// Writes ":" and the port's digits at `out`; returns the end.
char* write_port(char* out, std::uint16_t port) {
  char digits[5];
  char* end = digits + sizeof digits;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + (port % 10));
    port = static_cast<std::uint16_t>(port / 10);
  } while (port != 0);
  *out++ = ':';
  const auto count = static_cast<std::size_t>(end - first);
  std::memcpy(out, first, count);
  return out + count;
}

// At least the size of the URL's serialization: the separators ":", "//", ":", "@", ":" and five digits of a port,
// and "/." take at most 13 bytes beside the components, "?" and "#" one each.
std::size_t serialized_size(const Url& url) {
  std::size_t size =
      url.scheme.size() + url.username.size() + url.password.size() + (url.host ? url.host->size() : 0) + 16;
  size += url.opaque_path ? url.opaque_path->size() : url.serialized_path.size();
  if (url.query) size += url.query->size() + 1;
  if (url.fragment) size += url.fragment->size() + 1;
  return size;
}

}  // namespace

// Both by the scheme's length first: they are asked several times per URL.
bool is_special_scheme(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      return scheme == "ws";
    case 3:
      return scheme == "ftp" || scheme == "wss";
    case 4:
      return scheme == "http" || scheme == "file";
    case 5:
      return scheme == "https";
    default:
      return false;
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return 80;
      break;
    case 3:
      if (scheme == "ftp") return 21;
      if (scheme == "wss") return 443;
      break;
    case 4:
      if (scheme == "http") return 80;
      break;
    case 5:
      if (scheme == "https") return 443;
      break;
    default:
      break;
  }
  return std::nullopt;
}

Url::Url() = default;

bool Url::is_special() const { return is_special_scheme(scheme); }

// The URL serializer.
std::string Url::serialize(bool exclude_fragment) const {
  std::string output;
  // Written in place into room for all of it (serialized_size counts every separator): no check per piece.
  output.resize_and_overwrite(serialized_size(*this), [&](char* data, std::size_t) {
    char* out = data;
    auto put = [&out](std::string_view text) {
      std::memcpy(out, text.data(), text.size());
      out += text.size();
    };
    put(scheme);
    *out++ = ':';
    if (host) {
      put("//");
      if (includes_credentials()) {
        put(username);
        if (!password.empty()) {
          *out++ = ':';
          put(password);
        }
        *out++ = '@';
      }
      put(*host);
      if (port) out = write_port(out, *port);
    }
    if (!host && !has_opaque_path() && serialized_path.starts_with("//")) put("/.");
    put(opaque_path ? *opaque_path : serialized_path);
    if (query) {
      *out++ = '?';
      put(*query);
    }
    if (!exclude_fragment && fragment) {
      *out++ = '#';
      put(*fragment);
    }
    return static_cast<std::size_t>(out - data);
  });
  return output;
}

// The URL path serializer.
std::string Url::path_serialized() const {
  std::string output;
  append_path(output);
  return output;
}

void Url::append_path(std::string& output) const { output += opaque_path ? *opaque_path : serialized_path; }

std::size_t Url::path_segment_count() const {
  return static_cast<std::size_t>(std::ranges::count(serialized_path, '/'));
}

std::string_view Url::first_path_segment() const {
  if (serialized_path.empty()) return {};
  const std::string_view rest = std::string_view(serialized_path).substr(1);
  return rest.substr(0, rest.find('/'));
}

// The serialization of an origin, from the origin of a URL.
std::string Url::origin() const {
  if (scheme == "blob") {
    auto path_url = parse(path_serialized());
    if (path_url && (path_url->scheme == "http" || path_url->scheme == "https")) return path_url->origin();
    return "null";
  }
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
    std::string output = concat({scheme, "://", host_serialized()});
    if (port) output += concat({":", std::to_string(*port)});
    return output;
  }
  // Other schemes, "file" included, get the literal string "null".
  return "null";
}

std::string Url::host_and_port() const {
  if (!host) return "";
  if (!port) return *host;
  return concat({*host, ":", std::to_string(*port)});
}

std::string Url::port_string() const { return port ? std::to_string(*port) : ""; }

// Absent and empty queries both give an empty string here, so only serialize() shows the
// difference.
std::string Url::search() const { return query && !query->empty() ? concat({"?", *query}) : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? concat({"#", *fragment}) : ""; }

// The whole value is encoded as one field, so a ":" or "@" in it does not act as a separator when
// the URL is written out.
void Url::set_username(std::string_view value) { username = percent_encode(value, EncodeSet::userinfo); }

void Url::set_password(std::string_view value) { password = percent_encode(value, EncodeSet::userinfo); }

// The host setter steps. The URL is parsed into in place: when the port after the host fails, the new host stays.
Status Url::set_host(std::string_view value) {
  // A URL with an opaque path has no authority, so the call is refused before the parser can touch
  // the URL.
  if (has_opaque_path()) return fail(std::string(errors::no_host_to_set));
  return basic_url_parse(value, nullptr, *this, ParserState::host);
}

// The hostname setter steps.
Status Url::set_hostname(std::string_view value) {
  if (has_opaque_path()) return fail(std::string(errors::no_host_to_set));
  return basic_url_parse(value, nullptr, *this, ParserState::hostname);
}

// The basic URL parser, given a URL and a state override.
Status basic_url_parse(std::string_view input, const Url* base, Url& url, ParserState state_override) {
  if (input.size() > max_url_size) return fail(std::string(errors::too_long));
  std::string storage;
  // storage is declared before the parser and outlives it, as the parser's view may point into it.
  // Spaces at the ends are not trimmed on this route.
  return BasicUrlParser(without_tabs_and_newlines_as_scalar_values(input, storage), base, url, state_override).run();
}

namespace {

// The basic URL parser, without a URL or state override: leading and trailing C0 controls and spaces are removed
// first. With `common_shape`, an address of the commonest shape is parsed in one pass, to the same result.
Result<Url> parse_url(std::string_view input, const Url* base, bool common_shape) {
  // The URL is made in the result itself, not moved there (a record of nine members): every return below returns
  // this one object, so that the compiler builds it in the caller's place.
  Result<Url> result(std::in_place);
  if (input.size() > max_url_size) {
    result = fail(std::string(errors::too_long));
    return result;
  }
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  Url& url = *result;
  std::string_view scheme = special_scheme_prefix(input);
  // The one pass takes no byte below "!" or above "~", so neither a tab or newline nor a scalar value to check.
  if (common_shape &&
      (scheme.empty() ? parse_common_opaque_address(input, url) : parse_common_address(input, scheme, url))) {
    return result;
  }
  std::string storage;
  const std::string_view cleaned = without_tabs_and_newlines_as_scalar_values(input, storage);
  if (cleaned.data() != input.data()) scheme = special_scheme_prefix(cleaned);
  if (auto status = BasicUrlParser(cleaned, base, url, std::nullopt, scheme).run(); !status) {
    result = std::unexpected(std::move(status.error()));
  } else if (serialized_size(url) > max_url_size) {
    result = fail(std::string(errors::too_long));
  }
  return result;
}

}  // namespace

Result<Url> parse(std::string_view input, const Url* base) { return parse_url(input, base, true); }

Result<Url> parse_by_states(std::string_view input, const Url* base) { return parse_url(input, base, false); }

Result<Url> parse_with_base(std::string_view input, std::string_view base) {
  auto base_url = parse(base);
  // A base that does not parse fails the call with its own error, even if the input is an absolute
  // URL.
  if (!base_url) return base_url;
  // base_url only has to live until parse returns, since the states copy the fields they need out
  // of the base.
  return parse(input, &*base_url);
}

}  // namespace ervo::url
