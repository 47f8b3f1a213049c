/*
 * Scans the string once, carrying two flags between characters: whether an argument has begun and
 * whether quotes are open. The first is kept apart from the collected text, so that a bare pair of
 * quotes still yields an empty argument.
 */
#include "os/windows/command_line_split.hpp"

namespace ervo::windows {

std::vector<std::string> split_windows_parameters(std::string_view parameters) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool in_quotes = false;
  std::size_t i = 0;
  while (i < parameters.size()) {
    const char c = parameters[i];
    if (!in_quotes && (c == ' ' || c == '\t')) {
      if (in_argument) {
        arguments.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is emptied before the next argument.
        current.clear();
        in_argument = false;
      }
      ++i;
      continue;
    }
    in_argument = true;
    if (c == '\\') {
      std::size_t run_end = i;
      while (run_end < parameters.size() && parameters[run_end] == '\\') ++run_end;
      const std::size_t backslashes = run_end - i;
      if (run_end < parameters.size() && parameters[run_end] == '"') {
        current.append(backslashes / 2, '\\');
        // Three backslashes and a quote give one backslash and a literal quote, and the scan
        // resumes after the quote.
        if (backslashes % 2 == 1) {
          current += '"';
          i = run_end + 1;
        } else {
          i = run_end;  // the quote groups; the next round handles it
        }
      } else {
        current.append(backslashes, '\\');
        i = run_end;
      }
      continue;
    }
    if (c == '"') {
      if (in_quotes && i + 1 < parameters.size() && parameters[i + 1] == '"') {
        current += '"';
        i += 2;
      } else {
        in_quotes = !in_quotes;
        ++i;
      }
      continue;
    }
    current += c;
    ++i;
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace ervo::windows
