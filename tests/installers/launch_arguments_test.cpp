// LAUNCHAPPARGS read back by the MSI package's launch action: the inverse of the self-updater's MSI escaping, after
// msiexec has made each "" of its command line one quote.
#include "launch_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/windows/installer_command_line.hpp"

namespace {

using Arguments = std::vector<std::string>;

// The property as the installer holds it: the escaped arguments joined by spaces, each "" then one quote.
std::string property_value(const Arguments& arguments) {
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += ervo::windows::escape_msi_property_argument(arguments[i]);
  }
  std::string value;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    value += joined[i];
    if (joined[i] == '"' && i + 1 < joined.size() && joined[i + 1] == '"') ++i;
  }
  return value;
}

TEST(LaunchArguments, GivesBackWhatTheEscapingWasGiven) {
  const std::vector<Arguments> cases = {
      {},
      {"plain"},
      {""},
      {"", "", "x"},
      {"two words"},
      {"say \"hi\""},
      {"\""},
      {"\"\""},
      {"a\"b"},
      {"\" leading quote"},
      {"trailing quote \""},
      {"C:\\some dir\\"},
      {"C:\\dir\\"},
      {"back\\\\slashes\\\\"},
      {"/flag", "/x=y z"},
      {"--opt=a b"},
      {"-k=\" x"},
      {"-a\"b=c d"},
      {"-k=v\"w"},
      {"--url=https://studio.test/a b?c=\"d\""},
      {"-x", "-a=b", "=c d", "-=e f"},
      {"a=b c", "tab\there", "ünïcødé wörds"},
      {"two words", "say \"hi\"", "C:\\some dir\\", "back\\slash", "/flag", "--opt=a b"},
  };
  for (const Arguments& arguments : cases) {
    const std::string value = property_value(arguments);
    SCOPED_TRACE(value);
    EXPECT_EQ(ervo::packaging::decode_launch_arguments(value), arguments);
  }
}

TEST(LaunchArguments, ReadsPropertyTextAsTheInstallerHoldsIt) {
  struct Case {
    std::string value;
    Arguments arguments;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\" x", {"", "x"}},
      {"\"x\"\"y\"", {"x\"y"}},
      {"-k=\"v w\"", {"-k=v w"}},
      {"-a\"\"b=\"c\"", {"-a\"b=c"}},
      // The one text two argument lists escape to: read as the common form, split at the space.
      {"-a -b=\"c d\"", {"-a", "-b=c d"}},
      // Not made by the escaping: an unclosed span runs to the end, a late quote opens a span.
      {"\"open end", {"open end"}},
      {"x\"y z\"", {"xy z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ervo::packaging::decode_launch_arguments(c.value), c.arguments);
  }
}

}  // namespace
