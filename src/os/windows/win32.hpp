// Small Win32 helpers shared by the Windows backend: UTF-8 and UTF-16 conversions, system messages, handle owners
// and run-time symbol lookup. Windows only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "os/error.hpp"
#include "os/process.hpp"

namespace ervo::os::win32 {

// UTF-8 to UTF-16 and back, explicit so that nothing goes through the ANSI code page. Ill-formed input fails with
// "invalid UTF-8" / "invalid UTF-16". Any thread.
Result<std::wstring> to_utf16(std::string_view text);
Result<std::string> to_utf8(std::wstring_view text);

// The system's message text for `code`, trailing white space removed; "unknown error" when there is none. Any thread.
std::string system_message(DWORD code);

// "<system message> (os error N)", the form every Windows failure of the shell is reported in. Any thread.
std::string os_error_text(DWORD code);

// The identity of the process `process` (a handle with query access); nothing when it cannot be read. Any thread.
std::optional<ProcessIdentity> identify_process_handle(HANDLE process);

// Closes a kernel handle when it goes out of scope; both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The function `name` of the loaded module `module` as type `Function`, or null when the system lacks it. The
// symbol passes through void(*)() because that is the one function-pointer type GCC lets any other be cast from.
template <class Function>
Function find_function(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace ervo::os::win32
