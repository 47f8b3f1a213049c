// UTF-8 <-> UTF-16 at the edge of the WebView2 API, and the strings that the API hands out in CoTaskMem memory.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace ervo::backends::win32::webview2 {

// Invalid UTF-8 becomes U+FFFD. Any thread.
std::wstring to_wide(std::string_view utf8);
// Lone surrogates become U+FFFD, as browsers convert text to UTF-8. Any thread.
std::string to_utf8(std::wstring_view utf16);

// Owns a string that a WebView2 getter returned (allocated with CoTaskMemAlloc).
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(text_); }

  LPWSTR* put() {
    CoTaskMemFree(text_);
    text_ = nullptr;
    return &text_;
  }
  std::wstring_view view() const { return text_ ? std::wstring_view(text_) : std::wstring_view(); }
  std::string utf8() const { return to_utf8(view()); }

 private:
  LPWSTR text_ = nullptr;
};

// A copy of `text` in CoTaskMem memory, for a getter of our own objects; nullptr when out of memory.
LPWSTR co_task_copy(std::wstring_view text);

}  // namespace ervo::backends::win32::webview2
