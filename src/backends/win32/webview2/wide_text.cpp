/*
 * Converts text between UTF-8 and UTF-16 with two system calls each way, one to measure and one to
 * write, and copies strings into CoTaskMem memory.
 */
#include "backends/win32/webview2/wide_text.hpp"

#include <cstring>
#include <limits>

namespace ervo::backends::win32::webview2 {

std::wstring to_wide(std::string_view utf8) {
  // The system calls take an int length and treat 0 as an error, so empty and oversized input both
  // give an empty string.
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(utf8.size());
  // With an explicit size no terminator is counted, so `length` is exactly the string's size.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(utf16.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

LPWSTR co_task_copy(std::wstring_view text) {
  // One extra unit for the terminator: "abc" takes 8 bytes. The receiver frees the copy with
  // CoTaskMemFree.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
  copy[text.size()] = L'\0';
  return copy;
}

}  // namespace ervo::backends::win32::webview2
