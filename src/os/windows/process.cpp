#include "os/process.hpp"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "os/executable_path.hpp"
#include "os/windows/command_line.hpp"
#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

bool is_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The query returns the length without the terminator on success, the size needed when the buffer
// is too small, and 0 on failure; the last two give an empty path, which find_program skips.
std::filesystem::path system_folder(UINT (*query)(LPWSTR, UINT)) {
  std::wstring buffer(MAX_PATH, L'\0');
  const UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  return buffer;
}

// Wrapped because the Windows functions use the WINAPI calling convention, which on 32-bit x86
// does not match the plain function pointer that system_folder takes.
UINT system_directory(LPWSTR buffer, UINT size) { return ::GetSystemDirectoryW(buffer, size); }
UINT windows_directory(LPWSTR buffer, UINT size) { return ::GetWindowsDirectoryW(buffer, size); }

// The folders a bare program name is looked up in, in order: the executable's own folder, the system folder, the
// Windows folder, then PATH (entries split at ';', surrounding quotes removed, empty entries skipped).
std::vector<std::filesystem::path> search_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto executable = current_executable_path()) folders.push_back(executable->parent_path());
  folders.push_back(system_folder(system_directory));
  folders.push_back(system_folder(windows_directory));
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring path(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"PATH", path.data(), size);
    // The first call counted the terminator, a successful second one does not, so length < size
    // means success; had PATH grown in between, it is treated as empty.
    path.resize(length < size ? length : 0);
    std::wstring_view rest(path);
    while (!rest.empty()) {
      const auto separator = rest.find(L';');
      std::wstring_view entry = rest.substr(0, separator);
      rest = separator == std::wstring_view::npos ? std::wstring_view() : rest.substr(separator + 1);
      if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
      if (!entry.empty()) folders.emplace_back(entry);
    }
  }
  return folders;
}

}  // namespace

Result<std::string> find_program(std::string_view name) {
  if (name.empty()) return fail("program not found");
  // A name with a separator counts as a path and is returned unchecked; if nothing is there, the
  // start itself fails.
  if (name.find_first_of("\\/") != std::string_view::npos) return std::string(name);
  auto wide = win32::to_utf16(name);
  if (!wide) return fail("program not found");
  std::filesystem::path file(*wide);
  if (!file.has_extension()) file += L".exe";
  for (const std::filesystem::path& folder : search_folders()) {
    // Joined to an empty folder, the name would be relative and resolve against the current
    // directory.
    if (folder.empty()) continue;
    const std::filesystem::path candidate = folder / file;
    if (is_file(candidate)) {
      if (auto found = win32::to_utf8(candidate.native())) return *found;
    }
  }
  return fail("program not found");
}

Status spawn_detached(std::string_view program, std::span<const std::string> arguments, const SpawnOptions&) {
  if (program.find('\0') != std::string_view::npos) return fail("nul byte found in provided data");
  // This first build lets an argument error come before a lookup error; its text is replaced
  // below.
  auto command_line = windows::make_command_line(program, arguments);
  if (!command_line) return std::unexpected(command_line.error());
  auto path = find_program(program);
  if (!path) return std::unexpected(path.error());
  // The full path names the program; the command line starts with the path found, quoted, then the arguments.
  command_line = windows::make_command_line(*path, arguments);
  if (!command_line) return std::unexpected(command_line.error());
  auto wide_path = win32::to_utf16(*path);
  auto wide_command_line = win32::to_utf16(*command_line);
  if (!wide_path || !wide_command_line) return fail(win32::os_error_text(ERROR_NO_UNICODE_TRANSLATION));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line, hence the mutable buffer. TRUE lets the child
  // inherit the standard handles set above, along with other inheritable handles of this process.
  if (!::CreateProcessW(wide_path->c_str(), wide_command_line->data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &started)) {
    return fail(win32::os_error_text(::GetLastError()));
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  // Closing both handles does not end the started program.
  return {};
}

namespace {

std::string creation_time_text(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
  return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

}  // namespace

std::optional<ProcessIdentity> win32::identify_process_handle(HANDLE process) {
  const DWORD id = ::GetProcessId(process);
  std::string start = creation_time_text(process);
  if (id == 0 || start.empty()) return std::nullopt;
  return ProcessIdentity{.id = id, .start = std::move(start)};
}

std::optional<ProcessIdentity> identify_process(std::uint64_t id) {
  if (id > MAXDWORD) return std::nullopt;
  const win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id)));
  if (!process.valid()) return std::nullopt;
  return win32::identify_process_handle(process.get());
}

bool is_running(const ProcessIdentity& identity) {
  if (identity.id > MAXDWORD) return false;
  const win32::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(identity.id)));
  if (!process.valid()) return false;
  // An ended process whose handle someone still holds keeps its id: it is signalled.
  return creation_time_text(process.get()) == identity.start && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace ervo::os
