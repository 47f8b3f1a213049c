#include "os/temporary_folder.hpp"

#include <windows.h>

#include <string>

namespace ervo::os {

std::filesystem::path temporary_folder() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length > buffer.size()) {
    buffer.resize(length);
    length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  if (length == 0 || length > buffer.size()) return std::filesystem::path(L"C:\\Windows\\Temp");
  buffer.resize(length);
  while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
  return std::filesystem::path(buffer);
}

}  // namespace ervo::os
