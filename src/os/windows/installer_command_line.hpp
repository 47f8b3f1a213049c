// Command lines of the Windows installers that the self-updater hands over to: NSIS installers and MSI packages.
// Plain text functions, so that they build and are tested on every platform.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ervo::windows {

enum class InstallMode { kBasicUi, kQuiet, kPassive };

// "/P", "/S", or no word for basic UI. Any thread.
std::optional<std::string_view> nsis_install_mode_word(InstallMode mode);
// "/passive", "/quiet" or "/qb+". Any thread.
std::string_view msi_install_mode_word(InstallMode mode);

// Quotes an argument handed on to an NSIS installer when it is empty or holds a space, a tab, a "/" or a double quote,
// with backslashes doubled where they precede a quote, so that the Windows command-line rules give it back unchanged.
std::string escape_nsis_argument(std::string_view argument);
// Escapes an argument for the inside of the MSI property LAUNCHAPPARGS="...". Any thread.
std::string escape_msi_property_argument(std::string_view argument);

// `systemroot` + "\System32\msiexec.exe" when SYSTEMROOT is set, else "msiexec.exe". Any thread.
std::string msiexec_program(const std::optional<std::string>& systemroot);

// The parameter string of an NSIS installer, restart after install on: mode word, "/UPDATE", "/R" (not for basic UI),
// "/ARGS", the escaped handed-on arguments, then `installer_args` unchanged; joined by single spaces. Any thread.
std::string nsis_parameters(InstallMode mode, std::span<const std::string> handed_on_args,
                            std::span<const std::string> installer_args);
// The parameter string of msiexec for `package_path`, restart after install on: "/i", the quoted path, the mode word,
// "/promptrestart", `installer_args`, "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="..."; joined by single spaces.
std::string msi_parameters(std::string_view package_path, InstallMode mode, std::span<const std::string> handed_on_args,
                           std::span<const std::string> installer_args);

}  // namespace ervo::windows
