/*
 * Maps a return code to a message in two steps: codes with a system text come first and carry
 * their number, the rest get wording of their own, and an unlisted code is named by its number.
 */
#include "os/windows/shell_execute_error.hpp"

namespace ervo::windows {
namespace {

// The system's own texts for the error codes that ShellExecuteW passes through from process creation.
const char* system_error_text(long long code) {
  switch (code) {
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 8:
      return "Not enough memory resources are available to process this command.";
    case 11:
      return "An attempt was made to load a program with an incorrect format.";
    default:
      return nullptr;
  }
}

}  // namespace

std::string shell_execute_error_message(long long return_value) {
  // A null answer means there is no system text and leaves the code to the switch below. Code 5
  // gives "Access is denied. (os error 5)".
  if (const char* text = system_error_text(return_value)) {
    return std::string(text) + " (os error " + std::to_string(return_value) + ")";
  }
  switch (return_value) {
    case 0:
      return "the system is out of memory or resources";
    case 26:
      return "a sharing violation occurred";
    case 27:
    case 31:
      return "no application is associated with the installer";
    case 28:
    case 29:
    case 30:
      return "the DDE transaction failed";
    case 32:
      return "the specified DLL was not found";
    default:
      return "ShellExecuteW failed with code " + std::to_string(return_value);
  }
}

}  // namespace ervo::windows
