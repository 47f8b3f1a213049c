// Glob patterns for window and webview labels: "*" (any run of characters, also none), "?" (exactly one character)
// and classes "[abc]", "[a-z]", negated with "[!...]" or "[^...]"; "]" right after the opening bracket (or after
// the negation mark) is a literal. Every other character, and so a pattern without wildcards, matches only itself,
// case-sensitively. Compiled once; matching is pure computation on any thread.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "os/error.hpp"

namespace ervo::url {

class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);

  bool matches(std::string_view label) const;

 private:
  struct Element {
    enum class Kind { literal, any_one, any_sequence, character_class };
    Kind kind = Kind::literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool matches_one(char32_t c) const;
  };

  std::vector<Element> elements_;
};

}  // namespace ervo::url
