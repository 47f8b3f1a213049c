#include "os/shell_open.hpp"

#include <windows.h>
// The shell headers need the types of windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "os/windows/shell_execute_error.hpp"
#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

// The shell's functions take no path of MAX_PATH characters or more, long-path awareness or not: such a program
// (an installer in a long TEMP) is handed over by its short name, when the volume keeps short names.
std::wstring shell_usable_path(std::wstring path) {
  constexpr std::wstring_view kExtended = L"\\\\?\\";
  if (path.size() < MAX_PATH && !path.starts_with(kExtended)) return path;
  std::wstring shorter(path.size() + 1, L'\0');
  const DWORD length = ::GetShortPathNameW(path.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
  if (length == 0 || length >= shorter.size()) return path;
  shorter.resize(length);
  // The shell does not take the extended-length form either; a short name that fits needs none.
  if (shorter.starts_with(kExtended) && shorter.size() - kExtended.size() < MAX_PATH &&
      !shorter.starts_with(L"\\\\?\\UNC\\")) {
    shorter.erase(0, kExtended.size());
  }
  return shorter;
}

}  // namespace

Result<std::optional<ProcessIdentity>> open_with_parameters(const std::string& program, const std::string& parameters) {
  auto wide_program = win32::to_utf16(program);
  auto wide_parameters = win32::to_utf16(parameters);
  if (!wide_program || !wide_parameters) return fail(win32::os_error_text(ERROR_NO_UNICODE_TRANSLATION));
  // The shell may hand the start to a COM handler; it wants an apartment on the calling thread.
  const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring program_path = shell_usable_path(std::move(*wide_program));
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  // The process handle comes back; the call returns once the start is done, since this process ends right after.
  request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  request.lpVerb = L"open";
  request.lpFile = program_path.c_str();
  request.lpParameters = wide_parameters->c_str();
  request.nShow = SW_SHOW;
  const BOOL started = ::ShellExecuteExW(&request);
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(apartment)) ::CoUninitialize();
  const win32::UniqueHandle process(request.hProcess);
  if (!started) {
    // hInstApp carries the number ShellExecuteW would have returned, where the shell set one.
    const auto code = static_cast<long long>(reinterpret_cast<std::intptr_t>(request.hInstApp));
    if (code > 0 && code <= 32) return fail(windows::shell_execute_error_message(code));
    return fail(win32::os_error_text(error));
  }
  if (!process.valid()) return std::optional<ProcessIdentity>();
  return win32::identify_process_handle(process.get());
}

}  // namespace ervo::os
