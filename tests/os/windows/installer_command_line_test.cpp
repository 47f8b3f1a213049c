// Installer command lines, the Windows argument splitter and the ShellExecuteW messages.
#include "os/windows/installer_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/windows/command_line_split.hpp"
#include "os/windows/shell_execute_error.hpp"

namespace ervo::windows {
namespace {

using Args = std::vector<std::string>;

// NSIS has no word for the basic UI mode, and that is reported as nullopt rather than as empty
// text. The NSIS table below shows the effect: that mode's string starts directly with "/UPDATE",
// without a stray leading space. MSI has a word for each of the three modes.
TEST(InstallModeWords, EachMode) {
  EXPECT_EQ(nsis_install_mode_word(InstallMode::kPassive), "/P");
  EXPECT_EQ(nsis_install_mode_word(InstallMode::kQuiet), "/S");
  EXPECT_EQ(nsis_install_mode_word(InstallMode::kBasicUi), std::nullopt);
  EXPECT_EQ(msi_install_mode_word(InstallMode::kPassive), "/passive");
  EXPECT_EQ(msi_install_mode_word(InstallMode::kQuiet), "/quiet");
  EXPECT_EQ(msi_install_mode_word(InstallMode::kBasicUi), "/qb+");
}

// In this table an argument gets quotes when it is empty or holds a space, a tab, a double quote
// or a slash. The slash is the easy one to forget: "/x" is quoted although nothing in it would
// split.
TEST(NsisArgumentEscaping, Table) {
  struct Case {
    std::string argument;
    std::string escaped;
  };
  // Backslashes change only where a double quote follows them in the output. `C:\dir\` stays as it
  // is because no closing quote is added, while `C:\Program Files\ERVO\` is quoted, so its last
  // backslash is doubled to keep it from escaping the closing quote. In `a\"b c` the one backslash
  // becomes two, and a third escapes the quote itself.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--flag=1", "--flag=1"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"/x", R"("/x")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\Program Files\ERVO\)", R"("C:\Program Files\ERVO\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(")", R"("\"")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_nsis_argument(c.argument), c.escaped) << c.argument;
  }
}

// These arguments end up inside the quoted value of LAUNCHAPPARGS, so a quote that is meant for
// the inner command line has to be written twice. That is why "a b" comes back wrapped in pairs of
// quotes, and why the empty argument becomes four.
TEST(MsiPropertyEscaping, Table) {
  struct Case {
    std::string argument;
    std::string escaped;
  };
  // A quote inside a wrapped argument is doubled for the inner line and again for the property,
  // which makes four: `-q="a"` has two wrapping quotes plus four on each side of the a. An
  // argument that starts with a dash and has an "=" is wrapped only after its first "=", as in
  // "--path=". "-k x" lacks the "=" and "x=y z" lacks the dash, so both are wrapped whole.
  const std::vector<Case> cases = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"-k=v", "-k=v"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {"a b", R"(""a b"")"},
      {R"(a"b)", R"(""a""""b"")"},
      {"-k=v w", R"(-k=""v w"")"},
      {"--path=C:\\a b=c", R"(--path=""C:\a b=c"")"},
      {"-k x", R"(""-k x"")"},
      {"x=y z", R"(""x=y z"")"},
      {R"(-q="a")", R"(-q=""""""a"""""")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_msi_property_argument(c.argument), c.escaped) << c.argument;
  }
}

TEST(MsiexecProgram, FromSystemRoot) {
  EXPECT_EQ(msiexec_program(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_program(std::string(R"(C:\Windows)")), R"(C:\Windows\System32\msiexec.exe)");
  // An empty system root still counts as given and is joined like any other; only nullopt selects
  // the bare program name.
  EXPECT_EQ(msiexec_program(std::string("")), R"(\System32\msiexec.exe)");
}

// The two argument lists are treated differently. The handed-on arguments are escaped one by one
// after /ARGS, while the installer's own arguments follow them exactly as given, so `/D=C:\Apps X`
// keeps its space without quotes.
TEST(NsisParameters, Table) {
  struct Case {
    InstallMode mode;
    Args handed_on;
    Args installer_args;
    std::string parameters;
  };
  // The basic UI mode drops /R as well as the mode word. /ARGS is written even when there is
  // nothing to hand on, and an empty handed-on argument must still show up as a pair of quotes.
  const std::vector<Case> cases = {
      {InstallMode::kPassive, {}, {}, "/P /UPDATE /R /ARGS"},
      {InstallMode::kQuiet, {}, {}, "/S /UPDATE /R /ARGS"},
      {InstallMode::kBasicUi, {}, {}, "/UPDATE /ARGS"},
      {InstallMode::kPassive,
       {"--profile", R"(C:\Users\A B\)"},
       {},
       R"(/P /UPDATE /R /ARGS --profile "C:\Users\A B\\")"},
      {InstallMode::kPassive, {"x"}, {"/D=C:\\Apps X", "/NCRC"}, R"(/P /UPDATE /R /ARGS x /D=C:\Apps X /NCRC)"},
      {InstallMode::kBasicUi, {""}, {"/NCRC"}, R"(/UPDATE /ARGS "" /NCRC)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nsis_parameters(c.mode, c.handed_on, c.installer_args), c.parameters);
  }
}

TEST(MsiParameters, Table) {
  struct Case {
    InstallMode mode;
    Args handed_on;
    Args installer_args;
    std::string parameters;
  };
  const std::string package = R"(C:\Temp\ERVO Studio-0.2.0-updater-Ab12Cd\ERVO Studio-0.2.0-installer.msi)";
  const std::string quoted = "\"" + package + "\"";
  // Installer arguments go between /promptrestart and the properties, unescaped. In the last case
  // the three handed-on arguments become `""a b""`, `c` and `""""`; the property's own pair of
  // quotes around them gives three quotes at the start and five at the end.
  const std::vector<Case> cases = {
      {InstallMode::kPassive,
       {},
       {},
       "/i " + quoted + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {InstallMode::kQuiet,
       {"a"},
       {},
       "/i " + quoted + R"( /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="a")"},
      {InstallMode::kBasicUi,
       {"a b", "c", ""},
       {"/L*V", "log.txt"},
       "/i " + quoted + R"( /qb+ /promptrestart /L*V log.txt AUTOLAUNCHAPP=True LAUNCHAPPARGS="""a b"" c """"")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msi_parameters(package, c.mode, c.handed_on, c.installer_args), c.parameters);
  }
}

TEST(WindowsParameterSplitting, Table) {
  struct Case {
    std::string parameters;
    Args arguments;
  };
  // Before a quote, each pair of backslashes yields one, and an odd one left over makes the quote
  // literal: two backslashes and a quote give one backslash and open a quoted part, three give a
  // backslash and a literal quote. Elsewhere backslashes are plain text. Inside quotes a doubled
  // quote is one literal quote, an unclosed quote runs to the end, and a line feed does not
  // separate arguments.
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"a", {"a"}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(a\\b\)", {R"(a\\b\)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"("a""")", {R"(a")"}},
      {R"("open quote)", {"open quote"}},
      {R"(/P "C:\Program Files\X\\" next)", {"/P", R"(C:\Program Files\X\)", "next"}},
      {"a\nb", {"a\nb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_windows_parameters(c.parameters), c.arguments) << c.parameters;
  }
}

// What a Windows installer receives from the NSIS parameter string is exactly what was handed on.
void expect_round_trip(const Args& handed_on) {
  // Passive mode without installer arguments puts exactly these four words in front, so whatever
  // follows them has to be the handed-on list.
  Args expected = {"/P", "/UPDATE", "/R", "/ARGS"};
  expected.insert(expected.end(), handed_on.begin(), handed_on.end());
  EXPECT_EQ(split_windows_parameters(nsis_parameters(InstallMode::kPassive, handed_on, {})), expected);
}

TEST(WindowsParameterSplitting, NsisEscapingRoundTrips) {
  const std::vector<Args> cases = {
      {},
      {"--flag", "value"},
      {R"(C:\Users\A B\)", R"(\\server\share\)"},
      {"", "", "x"},
      {R"(a"b)", R"(")", R"(\")", R"(\\")", R"(a\\"b c)"},
      {"tab\there", "slash/x", "ERVO Studio ✓", "-k=v w"},
  };
  for (const Args& handed_on : cases) expect_round_trip(handed_on);
}

TEST(WindowsParameterSplitting, EveryShortArgumentRoundTrips) {
  // All texts of up to four characters over the characters that matter to the rules.
  const std::string alphabet = "a \\\"/\t";
  std::vector<std::string> texts = {""};
  for (std::size_t length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : texts) {
      // Only texts of the previous length are extended; extending the shorter ones again would add
      // duplicates and break the count below.
      if (text.size() != length - 1) continue;
      for (char c : alphabet) longer.push_back(text + c);
    }
    // The new texts are gathered in a separate list first, because growing `texts` inside the loop
    // over it would invalidate the loop's iterators.
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  // Six characters give 6, 36, 216 and 1296 texts of length one to four, plus the empty one: 1555
  // in all.
  ASSERT_EQ(texts.size(), 1u + 6 + 36 + 216 + 1296);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    expect_round_trip({texts[i]});
    // 7 and 1555 share no factor, so stepping by 7 makes each text the second argument exactly
    // once. The pair shows that the end of one argument does not swallow the start of the next.
    expect_round_trip({texts[i], texts[(i * 7) % texts.size()]});
  }
}

TEST(ShellExecuteErrors, Table) {
  struct Case {
    long long value;
    std::string message;
  };
  // ShellExecuteW reports success with a value above 32, so 32 is the highest failure here. Codes
  // 2, 3, 5, 8 and 11 carry the system's wording with the "os error" suffix, 0 and 26 to 32 have
  // wording of their own, and the gaps between them (1, 4, 25) fall back to the bare number.
  const std::vector<Case> cases = {
      {0, "the system is out of memory or resources"},
      {2, "The system cannot find the file specified. (os error 2)"},
      {3, "The system cannot find the path specified. (os error 3)"},
      {5, "Access is denied. (os error 5)"},
      {8, "Not enough memory resources are available to process this command. (os error 8)"},
      {11, "An attempt was made to load a program with an incorrect format. (os error 11)"},
      {26, "a sharing violation occurred"},
      {27, "no application is associated with the installer"},
      {31, "no application is associated with the installer"},
      {28, "the DDE transaction failed"},
      {29, "the DDE transaction failed"},
      {30, "the DDE transaction failed"},
      {32, "the specified DLL was not found"},
      {1, "ShellExecuteW failed with code 1"},
      {4, "ShellExecuteW failed with code 4"},
      {25, "ShellExecuteW failed with code 25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_execute_error_message(c.value), c.message) << c.value;
  }
}

}  // namespace
}  // namespace ervo::windows
