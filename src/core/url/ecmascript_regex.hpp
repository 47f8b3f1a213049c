// Translation of the ECMAScript regular expressions that URL patterns compile (with the `v` flag) into PCRE2
// syntax, for PCRE2's UTF-8 mode without Unicode properties for \d, \w and \b (ECMAScript keeps those ASCII).
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::url::regex {

// The PCRE2 pattern that matches what `ecmascript` matches, to be compiled with PCRE2_UTF, PCRE2_DOLLAR_ENDONLY,
// PCRE2_ALLOW_EMPTY_CLASS and PCRE2_MATCH_UNSET_BACKREF. `ecmascript` is UTF-8.
//
// Rewritten: "." and \s / \S (ECMAScript's line terminators and white space), \v, \0, \b inside a class, \uXXXX
// (surrogate pairs joined), \u{...}, \p{...} with its "General_Category=", "gc=", "Script=" and "sc=" forms, and
// nested classes that are plain unions. Refused, as ECMAScript refuses them: escaped letters without a meaning, a
// possessive quantifier, group syntax other than (?:, (?=, (?!, (?<=, (?<! and (?<name>. Refused because PCRE2 cannot
// express them: the `v` flag's class subtraction (--), intersection (&&), negated nested classes and \q{...}.
// \S inside a class keeps PCRE2's ASCII meaning.
Result<std::string> to_pcre2_pattern(std::string_view ecmascript);

}  // namespace ervo::url::regex
