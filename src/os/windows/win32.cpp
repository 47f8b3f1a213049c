/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into readable messages. Both
 * converters ask the system for the output length, size the string to it, convert into it, and
 * report failure through a Result. system_message passes the text from FormatMessageW through
 * to_utf8, and os_error_text appends the numeric code to what comes back.
 */
#include "os/windows/win32.hpp"

#include <limits>

namespace ervo::os::win32 {

Result<std::wstring> to_utf16(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("text too long");
  const int size = static_cast<int>(text.size());
  // An explicit length keeps a terminating NUL out of the count: the two bytes of "é" give needed
  // = 1. Ill-formed input gives 0 because of the flag, instead of replacement characters.
  const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) return fail("invalid UTF-8");
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), needed);
  return wide;
}

Result<std::string> to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("text too long");
  const int size = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return fail("invalid UTF-16");
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer),  // NOLINT: FORMAT_MESSAGE_ALLOCATE_BUFFER takes a pointer to the pointer
      0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) message = to_utf8(std::wstring_view(buffer, length)).value_or(std::string());
  // FormatMessageW allocated this buffer itself, so it must go back through LocalFree, after the
  // text was copied out.
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\r' || message.back() == '\n' || message.back() == '\t')) {
    message.pop_back();
  }
  if (message.empty()) message = "unknown error";
  return message;
}

std::string os_error_text(DWORD code) { return system_message(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace ervo::os::win32
