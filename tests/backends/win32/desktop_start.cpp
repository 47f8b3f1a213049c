// Starts a program as Explorer or a shortcut does, without any standard handle, and reports any message box it shows.
//
//   desktop_start.exe PROGRAM
//
// Prints "box-title: T" and "box-text: X" once a message box of the program is on screen, then "shown", and waits for
// one line on its own standard input before it presses the box's OK. Ends with "exit: N", the
// program's exit status; a program that ends without a box gives "exit: N" alone, one that neither ends nor shows a
// box within two minutes "timeout".
#include <windows.h>

#include <cstdio>
#include <string>

#include "os/windows/win32.hpp"

namespace {

struct Search {
  DWORD process = 0;
  HWND box = nullptr;
};

BOOL CALLBACK find_box(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t class_name[16] = {};
  ::GetClassNameW(window, class_name, 16);
  if (owner != search->process || !::IsWindowVisible(window) || std::wstring(class_name) != L"#32770") return TRUE;
  search->box = window;
  return FALSE;
}

std::string text_of(HWND window) {
  wchar_t buffer[4096] = {};
  DWORD_PTR copied = 0;
  // WM_GETTEXT is carried across processes, whatever kind of window it is.
  ::SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, &copied);
  return ervo::os::win32::to_utf8(buffer).value_or("?");
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  std::wstring command_line = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three absent
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
    say("cannot start: " + ervo::os::win32::os_error_text(::GetLastError()));
    return 1;
  }
  ervo::os::win32::UniqueHandle process(started.hProcess);
  ervo::os::win32::UniqueHandle thread(started.hThread);
  Search search{started.dwProcessId, nullptr};
  for (int tries = 0; tries < 1200 && search.box == nullptr; ++tries) {
    if (::WaitForSingleObject(process.get(), 100) == WAIT_OBJECT_0) break;
    ::EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
  }
  if (search.box != nullptr) {
    say("box-title: " + text_of(search.box));
    say("box-text: " + text_of(::GetDlgItem(search.box, 0xFFFF)));
    say("shown");
    char line[16];
    std::fgets(line, sizeof line, stdin);
    ::PostMessageW(search.box, WM_COMMAND, IDOK, 0);
  }
  if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
    say("timeout");
    ::TerminateProcess(process.get(), 1);
    return 1;
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process.get(), &status);
  say("exit: " + std::to_string(status));
  return 0;
}
