/*
 * Asks Windows for the running program's path, doubling the buffer from MAX_PATH until the result
 * fits.
 */
#include "os/executable_path.hpp"

#include <windows.h>

#include <string>

#include "os/windows/win32.hpp"

namespace ervo::os {

Result<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(win32::os_error_text(::GetLastError()));
    // A truncated path reports the full buffer size, so only a smaller length proves the path is
    // whole.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return fail(win32::os_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ervo::os
