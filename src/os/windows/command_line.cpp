/*
 * Builds the line in a single pass, counting backslashes as it copies them, because their meaning
 * depends on whether a quote follows. Each text is checked for NUL before it is appended.
 */
#include "os/windows/command_line.hpp"

namespace ervo::windows {
namespace {

void append_argument(std::string& line, std::string_view argument, bool always_quote) {
  const bool quote = always_quote || argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  if (quote) line.push_back('"');
  std::size_t pending_backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++pending_backslashes;
    } else {
      // The backslashes already written before a quote are doubled, and one more escapes the quote itself.
      if (c == '"') line.append(pending_backslashes + 1, '\\');
      pending_backslashes = 0;
    }
    line.push_back(c);
  }
  if (quote) {
    // Without this doubling, a folder ending in a backslash would turn the closing quote into a
    // literal one.
    line.append(pending_backslashes, '\\');
    line.push_back('"');
  }
}

}  // namespace

Result<std::string> make_command_line(std::string_view program, std::span<const std::string> arguments) {
  if (program.find('\0') != std::string_view::npos) return fail("nul byte found in provided data");
  std::string line;
  append_argument(line, program, true);
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return fail("nul byte found in provided data");
    line.push_back(' ');
    append_argument(line, argument, false);
  }
  return line;
}

}  // namespace ervo::windows
