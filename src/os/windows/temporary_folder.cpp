#include "os/temporary_folder.hpp"

#include <windows.h>

#include <optional>
#include <string>

namespace ervo::os {
namespace {

// An environment value read whole, whatever its length; nothing when it is unset or empty.
std::optional<std::wstring> environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // the size asked for, terminator included
  }
}

// `path` made absolute as GetTempPathW makes it, at any length; unchanged when the system cannot.
std::wstring full_path(const std::wstring& path) {
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

// The short (8.3) form of an existing `path`; `path` itself when the volume keeps no short names for it.
std::wstring short_path(std::wstring path) {
  std::wstring shorter(path.size() + 1, L'\0');
  const DWORD length = ::GetShortPathNameW(path.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
  if (length == 0 || length >= shorter.size()) return path;
  shorter.resize(length);
  return shorter;
}

std::wstring windows_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  const UINT length = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length == 0 || length >= folder.size()) return L"C:\\Windows";
  folder.resize(length);
  return folder;
}

}  // namespace

std::filesystem::path temporary_folder() {
  // GetTempPathW's order (TMP, TEMP, USERPROFILE, the Windows folder), read here because GetTempPathW passes over a
  // value longer than MAX_PATH and silently answers with the next one.
  std::optional<std::wstring> chosen;
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    if ((chosen = environment_value(name))) break;
  }
  std::wstring folder = chosen ? full_path(*chosen) : windows_folder();
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  // A folder of MAX_PATH characters or more goes by its short name, where the volume keeps short names: the same
  // folder, in a path that the C library under std::filesystem still takes (it does not take longer ones, not even
  // in the extended-length form).
  if (folder.size() + 1 >= MAX_PATH) folder = short_path(std::move(folder));
  return std::filesystem::path(folder);
}

}  // namespace ervo::os
