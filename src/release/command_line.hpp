// Command-line options of the release tool's commands: "-s VALUE", "--long VALUE", "--long=VALUE", flags, "--".
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::release {

struct OptionRule {
  std::string_view long_name;  // without "--"
  char short_name = 0;         // 0 when there is none
  bool takes_value = false;
  bool repeatable = false;
};

struct ParsedOptions {
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // by long name
  std::vector<std::string> operands;
  bool help = false;  // -h or --help was given

  bool has(std::string_view name) const { return values.contains(name); }
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::string>& all(std::string_view name) const;
};

// Parses `arguments` (after the command name). An unknown option, a missing value, a flag given a value or a
// non-repeatable option given twice is a usage error, whose message names it.
Result<ParsedOptions> parse_options(std::span<const std::string> arguments, std::span<const OptionRule> rules);

}  // namespace ervo::release
