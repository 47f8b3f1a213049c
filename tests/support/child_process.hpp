// Starting a Windows test program with prepared standard handles and collecting what it wrote.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>

#include "os/executable_path.hpp"
#include "os/windows/win32.hpp"

namespace ervo::testing {

// How the child's standard output is set up: a pipe read by us, no handle at all (a program started from the
// desktop), or a pipe whose read end is closed before the child starts.
enum class OutputMode { pipe, absent, gone };

struct ChildOutcome {
  DWORD exit_code = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// The folder of the running test executable, where the helper programs are built.
inline std::filesystem::path test_program_folder() {
  auto path = os::current_executable_path();
  return path ? path->parent_path() : std::filesystem::path();
}

inline std::string read_all(HANDLE handle) {
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

// Runs `command_line` (UTF-16, program first) and waits for it.
inline ChildOutcome run_child(const std::wstring& program, std::wstring command_line, OutputMode mode) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  ChildOutcome outcome;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0) || !::CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    return outcome;
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  if (mode == OutputMode::gone) {
    ::CloseHandle(out_read);
    out_read = nullptr;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = mode == OutputMode::absent ? nullptr : out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION started{};
  const BOOL created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &started);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  if (!created) {
    if (out_read != nullptr) ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    return outcome;
  }
  std::thread error_reader([&] { outcome.err = read_all(err_read); });
  if (out_read != nullptr) outcome.out = read_all(out_read);
  error_reader.join();
  ::WaitForSingleObject(started.hProcess, INFINITE);
  ::GetExitCodeProcess(started.hProcess, &outcome.exit_code);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  if (out_read != nullptr) ::CloseHandle(out_read);
  ::CloseHandle(err_read);
  return outcome;
}

}  // namespace ervo::testing
