// The MSI package's custom actions, immediate DLL actions of msi.dll.
//
// WaitUntilFilesFree (before InstallValidate, so before anything changes): the self-updating shell exits right after
// starting msiexec, so its executable and loader DLL may still be in use; waits until both can be opened for writing
// without sharing, at most 30 seconds, and otherwise ends the installation, before anything has changed, with a message
// saying why.
//
// RefuseOldWindows (after LaunchConditions, not on removal): ERVO Studio needs 64-bit Windows 10 version 1607 (build
// 14393) or later; on an older system the installation ends at once with a message saying so. The version comes from
// RtlGetVersion, which, unlike GetVersionEx and the installer's VersionNT, does not depend on a manifest.
//
// LaunchApp (msi.dll's immediate DLL action, run after InstallFinalize when
// AUTOLAUNCHAPP is "True"): starts the installed shell with the arguments of LAUNCHAPPARGS, decoded as the inverse
// of the self-updater's MSI escaping and quoted again for the shell's own Windows argument splitting. It never
// fails the installation: the files are in place whether or not the shell starts. Runs on the installer's thread.
#include <windows.h>
// The installer headers need the types of windows.h.
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "launch_arguments.hpp"
#include "os/windows/command_line.hpp"
#include "os/windows/win32.hpp"

namespace {

namespace win32 = ervo::os::win32;

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  DWORD length = 0;
  wchar_t empty[1] = L"";
  if (::MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return {};
  std::wstring value(length + 1, L'\0');
  length = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) return {};
  value.resize(length);
  return value;
}

void show(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  const MSIHANDLE record = ::MsiCreateRecord(1);
  if (record == 0) return;
  ::MsiRecordSetStringW(record, 0, text.c_str());
  ::MsiProcessMessage(install, kind, record);
  ::MsiCloseHandle(record);
}

std::wstring with_separator(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

// INSTALLDIR, which costing has resolved by the time either action runs.
std::wstring install_folder(MSIHANDLE install) { return with_separator(property(install, L"INSTALLDIR")); }

// True when `path` exists and cannot be opened for writing without sharing.
bool in_use(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  win32::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file.valid();
}

bool launch(MSIHANDLE install) {
  const std::wstring folder = install_folder(install);
  if (folder.empty()) return false;
  const std::wstring program = folder + L"ervo-studio.exe";
  auto program_utf8 = win32::to_utf8(program);
  auto arguments_utf8 = win32::to_utf8(property(install, L"LAUNCHAPPARGS"));
  if (!program_utf8 || !arguments_utf8) return false;
  auto line =
      ervo::windows::make_command_line(*program_utf8, ervo::packaging::decode_launch_arguments(*arguments_utf8));
  if (!line) return false;
  auto wide_line = win32::to_utf16(*line);
  if (!wide_line) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), wide_line->data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

// The system's build number, or 0 when it cannot be told.
DWORD windows_build() {
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  const auto get_version = reinterpret_cast<RtlGetVersion>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return 0;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version(&version) != 0) return 0;
  if (version.dwMajorVersion < 10) return 0;
  return version.dwBuildNumber;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall RefuseOldWindows(MSIHANDLE install) {
  constexpr DWORD kWindows10Version1607 = 14393;
  if (windows_build() >= kWindows10Version1607) return ERROR_SUCCESS;
  show(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
       L"ERVO Studio needs Windows 10 version 1607 or later. This computer has an older version of Windows.");
  return ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT __stdcall WaitUntilFilesFree(MSIHANDLE install) {
  constexpr int kRounds = 60;  // of half a second
  const std::wstring folder = install_folder(install);
  if (folder.empty()) return ERROR_SUCCESS;
  for (int round = 0; round < kRounds; ++round) {
    if (!in_use(folder + L"ervo-studio.exe") && !in_use(folder + L"WebView2Loader.dll")) return ERROR_SUCCESS;
    if (round == 0) show(install, INSTALLMESSAGE_INFO, L"Waiting for ERVO Studio to close...");
    ::Sleep(500);
  }
  show(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
       L"ERVO Studio is still running: its files in " + folder +
           L" stayed in use for 30 seconds. Close ERVO Studio and run this installation again.");
  return ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT __stdcall LaunchApp(MSIHANDLE install) {
  if (!launch(install)) show(install, INSTALLMESSAGE_INFO, L"ERVO Studio could not be started after the installation.");
  return ERROR_SUCCESS;
}
