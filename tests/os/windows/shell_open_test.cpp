// The installer hand-off through ShellExecuteW: a real Windows program receives exactly the arguments that the
// Windows-rules splitter predicts for the NSIS and MSI parameter strings; a missing program gives the table's text.
#include "os/shell_open.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "os/windows/command_line_split.hpp"
#include "os/windows/installer_command_line.hpp"
#include "os/windows/shell_execute_error.hpp"
#include "os/windows/win32.hpp"
#include "support/recorded_run.hpp"

namespace {

using namespace ervo::windows;

TEST(OpenWithParameters, TheInstallerGetsTheArgumentsThatTheSplitterPredicts) {
  const std::vector<std::string> handed_on{"--flag", "a b", "", "say \"hi\"", "C:\\dir\\", "x/y", "caf\xc3\xa9"};
  const std::vector<std::string> installer_args{"/D=C:\\Program Files\\ERVO"};
  const std::vector<std::string> parameter_strings{
      nsis_parameters(InstallMode::kPassive, handed_on, {}),
      nsis_parameters(InstallMode::kQuiet, handed_on, installer_args),
      nsis_parameters(InstallMode::kBasicUi, {}, {}),
      msi_parameters("C:\\Users\\a b\\ERVO Studio-0.1.2-installer.msi", InstallMode::kPassive, handed_on, {}),
      // Raw strings where parsers disagree: "" inside quotes, backslashes before quotes, trailing backslash.
      "\"a\"\"b\" c",
      "\"x\"\"\"y\" z",
      "a\\\\\\\"b \"c\\\\\" d\\",
      "\t lead  and   trail \t",
  };
  ervo::testing::TemporaryFolder folder;
  ervo::testing::FakeProgram installer(folder.path() / L"ERVO Studio-0.1.2-installer.exe");
  const std::string program = ervo::os::win32::to_utf8(installer.location().native()).value();
  for (std::size_t i = 0; i < parameter_strings.size(); ++i) {
    ASSERT_TRUE(ervo::os::open_with_parameters(program, parameter_strings[i])) << parameter_strings[i];
    const auto run = installer.run(static_cast<int>(i));
    ASSERT_FALSE(run.argv.empty()) << parameter_strings[i];
    EXPECT_EQ(std::vector<std::string>(run.argv.begin() + 1, run.argv.end()),
              split_windows_parameters(parameter_strings[i]))
        << parameter_strings[i] << "\n"
        << run.command_line;
  }
}

// The process that ShellExecuteExW started comes back: it runs until it has ended, and an identity with another
// start time (a reused id) never counts.
TEST(OpenWithParameters, GivesTheStartedProcess) {
  ervo::testing::TemporaryFolder folder;
  ervo::testing::FakeProgram installer(folder.path() / L"ERVO Studio-0.1.2-installer.exe");
  const std::string program = ervo::os::win32::to_utf8(installer.location().native()).value();
  const auto started = ervo::os::open_with_parameters(program, "/P /UPDATE");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(*started);
  EXPECT_NE((*started)->id, 0u);
  ASSERT_FALSE(installer.run(0).argv.empty());
  for (int i = 0; i < 1000 && ervo::os::is_running(**started); ++i) ::Sleep(10);
  EXPECT_FALSE(ervo::os::is_running(**started));

  const auto self = ervo::os::identify_process(::GetCurrentProcessId());
  ASSERT_TRUE(self);
  EXPECT_TRUE(ervo::os::is_running(*self));
  EXPECT_FALSE(ervo::os::is_running(ervo::os::ProcessIdentity{self->id, self->start + "0"}));
}

TEST(OpenWithParameters, AMissingProgramGivesTheSystemText) {
  ervo::testing::TemporaryFolder folder;
  const std::string missing = ervo::os::win32::to_utf8((folder.path() / L"gone-installer.exe").native()).value();
  const auto started = ervo::os::open_with_parameters(missing, "/P /UPDATE");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, shell_execute_error_message(2));
}

}  // namespace
