#include "launch_arguments.hpp"

namespace ervo::packaging {

std::vector<std::string> decode_launch_arguments(std::string_view value) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < value.size()) {
    std::string argument;
    std::size_t equals = 0;  // "=" characters in `argument`
    const auto append = [&](char c) {
      if (c == '=') ++equals;
      argument += c;
    };
    while (i < value.size() && value[i] != ' ') {
      if (value[i] != '"') {
        append(value[i++]);
        continue;
      }
      const bool span_may_open = argument.empty() || (argument.front() == '-' && argument.back() == '=' && equals == 1);
      if (!span_may_open && i + 1 < value.size() && value[i + 1] == '"') {
        append('"');
        i += 2;
        continue;
      }
      // A quoted span: "" is one quote, a lone quote closes it, an unclosed one runs to the end.
      ++i;
      while (i < value.size()) {
        if (value[i] == '"' && i + 1 < value.size() && value[i + 1] == '"') {
          append('"');
          i += 2;
        } else if (value[i] == '"') {
          ++i;
          break;
        } else {
          append(value[i++]);
        }
      }
    }
    arguments.push_back(std::move(argument));
    // The single space between two arguments.
    if (i < value.size()) ++i;
  }
  return arguments;
}

}  // namespace ervo::packaging
