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
// Rewritten: "." and \s / \S (ECMAScript's line terminators and white space), \v, \0, \uXXXX (surrogate pairs
// joined), \u{...}, \p{...} with its "General_Category=", "gc=", "Script=" and "sc=" forms, and classes as the `v`
// flag reads them: nested classes, negated ones, difference (--), intersection (&&) and \q{...} strings, turned into
// brackets, alternatives and lookaheads. Refused, as ECMAScript refuses them under the `v` flag: escaped letters
// without a meaning, a possessive quantifier, group syntax other than (?:, (?=, (?!, (?<=, (?<! and (?<name>, a lone
// "]" or "}", and in a class an unescaped ( ) [ ] { } / - \ | out of place, a reserved double punctuator (&& outside
// an intersection, !!, ##, ...), operators mixed without nesting, a range out of order and a negated class that may
// hold strings (MayContainStrings, decided from the syntax as ECMAScript does).
//
// With `ignore_case` (compile with PCRE2_CASELESS too, which then only serves backreferences) every literal, class
// and class escape matches as ECMAScript's Canonicalize says for the `v` flag: operands are closed under Simple Case
// Folding (case_folding.hpp) before set operations and complements, which are taken among the code points that are
// their own folding. Groups, negated classes and classes with a set operation nest at most 32 deep, counted together.
Result<std::string> to_pcre2_pattern(std::string_view ecmascript, bool ignore_case);

}  // namespace ervo::url::regex
