// A compiled regular expression of a URL pattern, on PCRE2 (8-bit library, UTF mode), JIT-compiled where PCRE2 has
// a JIT for the machine. Immutable after compilation; `match` may run on several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::url::regex {

class Regex {
 public:
  // Compiles an ECMAScript regular expression (see ecmascript_regex.hpp for the translation). Fails with a message
  // that names the expression and what is wrong with it.
  static Result<Regex> compile(std::string_view ecmascript, bool ignore_case);

  // The capture groups of the first match in `subject` (UTF-8), or nothing when it does not match. A group that took
  // no part in the match has no value. A subject that is not UTF-8, or a match that runs out of PCRE2's match or heap
  // limits, counts as no match.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view subject) const;

  // Whether PCRE2's JIT compiled the expression (otherwise its interpreter matches).
  bool is_jit_compiled() const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace ervo::url::regex
