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
// InstallRuntime (before InstallValidate, after WaitUntilFilesFree, not on removal): when the WebView2 Runtime is not
// installed (a version other than 0.0.0.0 as `pv` under its client key, per machine or per user), runs the NSIS
// installer's runtime step, ervo-webview2-setup.exe from the Binary table, with ERVO_BOOTSTRAPPER_URL and
// ERVO_BOOTSTRAPPER_SIGNER, as the installing user, in a folder of its own under the user's temporary folder; when
// it fails, the installation ends before anything changed with its message (for a person, then the detail).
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
#include <vector>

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

// Names what the installation is doing now, in the progress dialog's action line (and the log).
void show_action(MSIHANDLE install, const wchar_t* action, const std::wstring& description) {
  const MSIHANDLE record = ::MsiCreateRecord(3);
  if (record == 0) return;
  ::MsiRecordSetStringW(record, 1, action);
  ::MsiRecordSetStringW(record, 2, description.c_str());
  ::MsiProcessMessage(install, INSTALLMESSAGE_ACTIONSTART, record);
  ::MsiCloseHandle(record);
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

// An MSI handle, closed when it goes out of scope.
class MsiHandle {
 public:
  explicit MsiHandle(MSIHANDLE handle) : handle_(handle) {}
  MsiHandle(const MsiHandle&) = delete;
  MsiHandle& operator=(const MsiHandle&) = delete;
  ~MsiHandle() {
    if (handle_ != 0) ::MsiCloseHandle(handle_);
  }
  MSIHANDLE get() const { return handle_; }

 private:
  MSIHANDLE handle_;
};

// The WebView2 Runtime's client id under EdgeUpdate.
constexpr const wchar_t* kRuntimeClient = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool runtime_version_at(HKEY root, const std::wstring& key) {
  wchar_t version[64] = {};
  DWORD size = sizeof version;
  if (::RegGetValueW(root, key.c_str(), L"pv", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, version, &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  const std::wstring text = version;
  return !text.empty() && text != L"0.0.0.0";
}

bool runtime_installed() {
  const std::wstring client = kRuntimeClient;
  return runtime_version_at(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + client) ||
         runtime_version_at(HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + client) ||
         runtime_version_at(HKEY_CURRENT_USER, L"Software\\" + client);
}

// Writes the Binary table's stream `name` to `path`.
bool write_binary(MSIHANDLE install, const wchar_t* name, const std::wstring& path) {
  const MsiHandle database(::MsiGetActiveDatabase(install));
  MSIHANDLE raw_view = 0;
  if (database.get() == 0 || ::MsiDatabaseOpenViewW(database.get(), L"SELECT `Data` FROM `Binary` WHERE `Name` = ?",
                                                    &raw_view) != ERROR_SUCCESS) {
    return false;
  }
  const MsiHandle view(raw_view);
  const MsiHandle query(::MsiCreateRecord(1));
  ::MsiRecordSetStringW(query.get(), 1, name);
  MSIHANDLE raw_row = 0;
  if (::MsiViewExecute(view.get(), query.get()) != ERROR_SUCCESS ||
      ::MsiViewFetch(view.get(), &raw_row) != ERROR_SUCCESS) {
    return false;
  }
  const MsiHandle row(raw_row);
  win32::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD got = static_cast<DWORD>(buffer.size());
    if (::MsiRecordReadStream(row.get(), 1, buffer.data(), &got) != ERROR_SUCCESS) return false;
    if (got == 0) return true;
    DWORD written = 0;
    if (!::WriteFile(file.get(), buffer.data(), got, &written, nullptr) || written != got) return false;
  }
}

// The runtime step's two lines (for a person, the detail), or a line saying it could not be run.
std::wstring step_message(const std::wstring& folder) {
  win32::UniqueHandle file(::CreateFileW((folder + L"webview2-setup.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string text(4096, '\0');
  DWORD got = 0;
  if (!file.valid() || !::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
      got == 0) {
    return L"The WebView2 Runtime step could not be started.";
  }
  text.resize(got);
  // The step writes printable ASCII only.
  return std::wstring(text.begin(), text.end());
}

// Runs the step; empty on success, else what to tell.
std::wstring install_runtime(MSIHANDLE install) {
  wchar_t temporary[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temporary);
  if (length == 0 || length > MAX_PATH) return L"The WebView2 Runtime step found no temporary folder.";
  const std::wstring folder =
      with_separator(std::wstring(temporary) + L"ervo-webview2-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(::GetTickCount64()));
  if (!::CreateDirectoryW(folder.c_str(), nullptr)) return L"The WebView2 Runtime step found no temporary folder.";
  const std::wstring program = folder + L"ervo-webview2-setup.exe";
  std::wstring failure;
  if (!write_binary(install, L"RuntimeSetup", program)) {
    failure = L"The WebView2 Runtime step could not be started.";
  } else {
    std::wstring line = L"\"" + program + L"\" \"" + property(install, L"ERVO_BOOTSTRAPPER_URL") + L"\" \"" +
                        property(install, L"ERVO_BOOTSTRAPPER_SIGNER") + L"\" \"" +
                        folder.substr(0, folder.size() - 1) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
      failure = L"The WebView2 Runtime step could not be started.";
    } else {
      win32::UniqueHandle process_handle(process.hProcess);
      win32::UniqueHandle thread_handle(process.hThread);
      // The step bounds itself (its download, the bootstrapper's 15 minutes).
      ::WaitForSingleObject(process_handle.get(), INFINITE);
      DWORD code = 1;
      ::GetExitCodeProcess(process_handle.get(), &code);
      if (code != 0) failure = step_message(folder);
    }
  }
  ::DeleteFileW(program.c_str());
  ::DeleteFileW((folder + L"webview2-setup.txt").c_str());
  ::RemoveDirectoryW(folder.c_str());
  return failure;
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

extern "C" __declspec(dllexport) UINT __stdcall InstallRuntime(MSIHANDLE install) {
  if (runtime_installed()) return ERROR_SUCCESS;
  show_action(install, L"InstallRuntime", L"Installing the WebView2 Runtime...");
  const std::wstring failure = install_runtime(install);
  if (failure.empty()) return ERROR_SUCCESS;
  show(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
       failure + L"\r\nERVO Studio needs the WebView2 Runtime and was not installed. Install the runtime from " +
           L"https://go.microsoft.com/fwlink/p/?LinkId=2124703 and run this installation again.");
  return ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT __stdcall WaitUntilFilesFree(MSIHANDLE install) {
  constexpr int kRounds = 60;  // of half a second
  const std::wstring folder = install_folder(install);
  if (folder.empty()) return ERROR_SUCCESS;
  for (int round = 0; round < kRounds; ++round) {
    if (!in_use(folder + L"ervo-studio.exe") && !in_use(folder + L"WebView2Loader.dll")) return ERROR_SUCCESS;
    if (round == 0) {
      show_action(install, L"WaitUntilFilesFree",
                  L"Waiting for ERVO Studio to close: its files in " + folder + L" are in use (at most 30 seconds)...");
    }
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
