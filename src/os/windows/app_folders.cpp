/*
 * Joins the identifier to the user's LocalAppData folder. Data and cache go through the same
 * lookup, so one identifier gives the same path for both, and no folder for it is created here.
 */
#include "os/app_folders.hpp"

#include <windows.h>
// The shell headers need the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

Result<std::filesystem::path> local_app_data_folder(std::string_view identifier) {
  wchar_t* base = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &base);
  if (FAILED(result) || base == nullptr) {
    if (base != nullptr) ::CoTaskMemFree(base);
    return fail("the LocalAppData folder is unknown: " + win32::os_error_text(static_cast<DWORD>(result)));
  }
  // The path holds its own copy, so the shell's string can be freed before the identifier's
  // conversion, which may return early.
  std::filesystem::path folder(base);
  ::CoTaskMemFree(base);
  auto name = win32::to_utf16(identifier);
  if (!name) return std::unexpected(name.error());
  return folder / *name;
}

}  // namespace

Result<std::filesystem::path> app_data_folder(std::string_view identifier) { return local_app_data_folder(identifier); }

Result<std::filesystem::path> app_cache_folder(std::string_view identifier) {
  return local_app_data_folder(identifier);
}

}  // namespace ervo::os
