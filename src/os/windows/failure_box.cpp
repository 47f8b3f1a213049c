#include "os/failure_box.hpp"

#include <windows.h>

#include <string>

#include "os/windows/win32.hpp"

namespace ervo::os {

bool standard_error_is_seen() {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  // FILE_TYPE_UNKNOWN with an error: a handle value that names nothing (closed, or never valid).
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

void show_failure_box(std::string_view title, std::string_view text) {
  // The report is valid UTF-8 as written; should it not be, the box still appears, with what converts.
  const std::wstring wide_title = win32::to_utf16(title).value_or(L"Error");
  const std::wstring wide_text = win32::to_utf16(text).value_or(L"The program failed to start.");
  ::MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace ervo::os
