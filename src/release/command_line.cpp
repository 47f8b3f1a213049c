/*
 * Sorts a command's arguments into options and operands by a table of rules. parse_options walks
 * the arguments once, files each option under its long name even when the short one was typed, and
 * stops at the first error. Commands then query the result through has, value and all.
 */
#include "release/command_line.hpp"

namespace ervo::release {

std::optional<std::string> ParsedOptions::value(std::string_view name) const {
  const auto found = values.find(name);
  // A flag is stored with an empty list, so has finds it while value returns nothing.
  if (found == values.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

const std::vector<std::string>& ParsedOptions::all(std::string_view name) const {
  static const std::vector<std::string> none;
  const auto found = values.find(name);
  return found == values.end() ? none : found->second;
}

Result<ParsedOptions> parse_options(std::span<const std::string> arguments, std::span<const OptionRule> rules) {
  ParsedOptions parsed;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" and an empty argument count as operands, as does everything after "--".
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      parsed.operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      parsed.help = true;
      continue;
    }

    const OptionRule* rule = nullptr;
    std::optional<std::string> inline_value;
    if (argument.starts_with("--")) {
      std::string_view name = std::string_view(argument).substr(2);
      // Only the first "=" splits, so "--platform=k=u" gives the name "platform" and the value
      // "k=u".
      if (const auto equals = name.find('='); equals != std::string_view::npos) {
        inline_value = std::string(name.substr(equals + 1));
        name = name.substr(0, equals);
      }
      for (const OptionRule& candidate : rules) {
        if (candidate.long_name == name) rule = &candidate;
      }
    } else if (argument.size() == 2) {
      for (const OptionRule& candidate : rules) {
        if (candidate.short_name != 0 && candidate.short_name == argument[1]) rule = &candidate;
      }
    }
    if (!rule) return fail("unknown option " + argument);

    const std::string name(rule->long_name);
    if (parsed.has(name) && !rule->repeatable) return fail("--" + name + " is given more than once");
    if (!rule->takes_value) {
      if (inline_value) return fail("--" + name + " takes no value");
      // operator[] creates the empty list whose presence marks the flag as given.
      parsed.values[name];
      continue;
    }
    if (!inline_value) {
      if (i + 1 == arguments.size()) return fail(argument + " needs a value");
      // The next argument is taken whatever it looks like: "-s --force" makes "--force" the value
      // of -s.
      inline_value = arguments[++i];
    }
    parsed.values[name].push_back(std::move(*inline_value));
  }
  return parsed;
}

}  // namespace ervo::release
