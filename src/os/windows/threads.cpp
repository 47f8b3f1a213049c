#include "os/threads.hpp"

#include <windows.h>

#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

DWORD WINAPI run_body(void* raw) {
  (*static_cast<std::function<void()>*>(raw))();
  return 0;
}

}  // namespace

void name_current_thread(const std::string& name) {
  // Windows 10 1607 and later; looked up so that older systems (and wine without it) still run.
  static const SetThreadDescriptionFunction set_description =
      win32::find_function<SetThreadDescriptionFunction>(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (set_description == nullptr) return;
  const auto wide = win32::to_utf16(name);
  if (wide) set_description(::GetCurrentThread(), wide->c_str());
}

Status run_on_thread_and_wait(std::size_t stack_reservation, std::function<void()> body) {
  win32::UniqueHandle thread(
      ::CreateThread(nullptr, stack_reservation, run_body, &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return fail(win32::os_error_text(::GetLastError()));
  ::WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

void exit_process_now(int status) {
  // TerminateProcess, unlike ExitProcess, runs no DLL detach code, which could wait on a lock that a thread killed
  // in a network call holds. Standard streams are written unbuffered, so nothing is lost.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace ervo::os
