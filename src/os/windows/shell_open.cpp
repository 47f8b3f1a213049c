#include "os/shell_open.hpp"

#include <windows.h>
// The shell headers need the types of windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "os/windows/shell_execute_error.hpp"
#include "os/windows/win32.hpp"

namespace ervo::os {

Status open_with_parameters(const std::string& program, const std::string& parameters) {
  auto wide_program = win32::to_utf16(program);
  auto wide_parameters = win32::to_utf16(parameters);
  if (!wide_program || !wide_parameters) return fail(win32::os_error_text(ERROR_NO_UNICODE_TRANSLATION));
  // The shell may hand the start to a COM handler; it wants an apartment on the calling thread.
  const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", wide_program->c_str(), wide_parameters->c_str(), nullptr, SW_SHOW);
  if (SUCCEEDED(apartment)) ::CoUninitialize();
  // The result is a pseudo handle that carries a number: above 32 the program started.
  const auto code = static_cast<long long>(reinterpret_cast<std::intptr_t>(result));
  if (code > 32) return {};
  return fail(windows::shell_execute_error_message(code));
}

}  // namespace ervo::os
