/*
 * Builds the parameter strings for two kinds of installer as plain text, starting nothing itself.
 * Both builders gather words in a vector, escape the handed-on arguments one by one and join the
 * words with spaces. Installer arguments are not escaped, so one that holds a space must arrive
 * already quoted. The two escapers are not interchangeable: one yields words that stand alone, the
 * other text that fits only inside a quoted property value.
 */
#include "os/windows/installer_command_line.hpp"

#include <vector>

namespace ervo::windows {
namespace {

std::string join_with_spaces(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string result;
  for (char c : text) {
    if (c == from) {
      result += to;
    } else {
      result += c;
    }
  }
  return result;
}

// Adds the outer quotes and escapes nothing: quotes inside the text must already be doubled or
// absent.
std::string quoted(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  result += text;
  result += '"';
  return result;
}

}  // namespace

std::optional<std::string_view> nsis_install_mode_word(InstallMode mode) {
  switch (mode) {
    case InstallMode::kPassive:
      return "/P";
    case InstallMode::kQuiet:
      return "/S";
    case InstallMode::kBasicUi:
      break;
  }
  // No word rather than an empty one, which would leave a stray space when the words are joined.
  return std::nullopt;
}

std::string_view msi_install_mode_word(InstallMode mode) {
  switch (mode) {
    case InstallMode::kPassive:
      return "/passive";
    case InstallMode::kQuiet:
      return "/quiet";
    case InstallMode::kBasicUi:
      break;
  }
  return "/qb+";
}

std::string escape_nsis_argument(std::string_view argument) {
  // A double quote forces quoting as well: left bare it would open a quoted span and merge the following arguments.
  const bool needs_quotes = argument.empty() || argument.find_first_of(" \t/\"") != std::string_view::npos;
  if (!needs_quotes) return std::string(argument);

  std::string result = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows their meaning: before a quote they
    // are doubled and one more escapes the quote, so a\"b gives "a\\\"b"; elsewhere they stay as
    // they are.
    if (c == '"') {
      result.append(backslashes * 2 + 1, '\\');
    } else {
      result.append(backslashes, '\\');
    }
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, '\\');
  result += '"';
  return result;
}

std::string escape_msi_property_argument(std::string_view argument) {
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  const std::string escaped = replace_all(argument, '"', "\"\"\"\"");
  const std::size_t equals = escaped.find('=');
  // For an option with a value only the value is quoted: -x=a b becomes -x=""a b"". The first '='
  // splits; the quote replacement above adds none.
  if (escaped.starts_with('-') && equals != std::string::npos) {
    return escaped.substr(0, equals) + "=\"\"" + escaped.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + escaped + "\"\"";
}

std::string msiexec_program(const std::optional<std::string>& systemroot) {
  if (systemroot) return *systemroot + "\\System32\\msiexec.exe";
  return "msiexec.exe";
}

std::string nsis_parameters(InstallMode mode, std::span<const std::string> handed_on_args,
                            std::span<const std::string> installer_args) {
  std::vector<std::string> words;
  if (const auto mode_word = nsis_install_mode_word(mode)) words.emplace_back(*mode_word);
  words.emplace_back("/UPDATE");
  if (mode != InstallMode::kBasicUi) words.emplace_back("/R");
  words.emplace_back("/ARGS");
  for (const std::string& argument : handed_on_args) words.push_back(escape_nsis_argument(argument));
  words.insert(words.end(), installer_args.begin(), installer_args.end());
  return join_with_spaces(words);
}

std::string msi_parameters(std::string_view package_path, InstallMode mode, std::span<const std::string> handed_on_args,
                           std::span<const std::string> installer_args) {
  std::vector<std::string> words;
  words.emplace_back("/i");
  words.push_back(quoted(package_path));
  words.emplace_back(msi_install_mode_word(mode));
  words.emplace_back("/promptrestart");
  words.insert(words.end(), installer_args.begin(), installer_args.end());
  words.emplace_back("AUTOLAUNCHAPP=True");
  std::vector<std::string> escaped_args;
  for (const std::string& argument : handed_on_args) escaped_args.push_back(escape_msi_property_argument(argument));
  // The escaped text sits in one outer pair of quotes, where a doubled quote stands for one:
  // arguments a b and c give LAUNCHAPPARGS="""a b"" c".
  words.push_back("LAUNCHAPPARGS=" + quoted(join_with_spaces(escaped_args)));
  return join_with_spaces(words);
}

}  // namespace ervo::windows
