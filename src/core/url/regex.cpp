/*
 * Turns an ECMAScript expression into compiled PCRE2 code and reads capture groups out of its
 * matches. Regex::compile translates, compiles and tries the JIT in that order, then keeps the
 * result behind a pointer to const that copies of a Regex share. Each match call makes its own
 * match data, so calls on one Regex do not write to a common buffer.
 */
#include "core/url/regex.hpp"

#include "core/url/concat.hpp"
#include "core/url/ecmascript_regex.hpp"
#include "core/url/pcre2_handles.hpp"

namespace ervo::url::regex {
namespace {

// PCRE2 returns a negative length for an unknown code or a message too long for the buffer; the
// bare number is reported then.
std::string pcre2_message(int error_code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
  if (length < 0) return "error " + std::to_string(error_code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

struct Regex::Compiled {
  CodePointer code;
  bool jit = false;
};

Result<Regex> Regex::compile(std::string_view ecmascript, bool ignore_case) {
  auto failure = [&](std::string_view why) {
    return std::unexpected(Error{concat({"regular expression ", ecmascript, ": ", why})});
  };
  auto translated = to_pcre2_pattern(ecmascript, ignore_case);
  if (!translated) return failure(translated.error().message);
  // These bring PCRE2 closer to ECMAScript: `$` does not match before a final newline, `[]`
  // matches nothing and a reference to an unset group matches the empty string. \C is refused, as
  // it could split a UTF-8 sequence.
  std::uint32_t options =
      PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_BACKSLASH_C;
  if (ignore_case) options |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  CodePointer code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(), options,
                                 &error_code, &error_offset, nullptr));
  if (!code) return failure(pcre2_message(error_code));
  auto compiled = std::make_shared<Compiled>();
  // Without a JIT for this machine (or with JIT support left out of the library) the interpreter runs instead.
  compiled->jit = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0;
  // Only after the JIT call, which needs `code`: the move empties it.
  compiled->code = std::move(code);
  Regex regex;
  regex.compiled_ = std::move(compiled);
  return regex;
}

bool Regex::is_jit_compiled() const { return compiled_->jit; }

std::optional<std::vector<std::optional<std::string>>> Regex::match(std::string_view subject) const {
  const pcre2_code* code = compiled_->code.get();
  MatchDataPointer data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return std::nullopt;
  auto subject_pointer = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, subject_pointer, subject.size(), 0, 0, data.get(), nullptr);
  // The JIT's stack is small and fixed; the interpreter keeps its backtracking on the heap, up to the heap limit.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, subject_pointer, subject.size(), 0, PCRE2_NO_JIT, data.get(), nullptr);
  if (rc < 0) return std::nullopt;
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  std::vector<std::optional<std::string>> groups;
  groups.reserve(capture_count);
  // Pair 0 is the whole match and is left out. Groups keep their order: `(a)|(b)` on "b" gives no
  // value, then "b".
  for (std::uint32_t index = 1; index <= capture_count && index < pairs; ++index) {
    PCRE2_SIZE start = ovector[2 * index];
    PCRE2_SIZE end = ovector[2 * index + 1];
    if (start == PCRE2_UNSET || end < start) {
      groups.emplace_back(std::nullopt);
    } else {
      groups.emplace_back(std::string(subject.substr(start, end - start)));
    }
  }
  return groups;
}

}  // namespace ervo::url::regex
