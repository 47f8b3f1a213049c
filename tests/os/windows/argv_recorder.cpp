// A Windows test program that records how it was started: its raw command line and the arguments its C runtime
// split from it, one JSON document written to the file that ERVO_RECORD_TO names (written under a temporary name
// first and then renamed, so that a reader never sees half of it). Copies of it stand in for rundll32, a browser
// and an installer.
#include <windows.h>

#include <string>

#include "os/windows/win32.hpp"

namespace {

void append_json_string(std::string& out, const std::wstring& text) {
  const std::string utf8 = ervo::os::win32::to_utf8(text).value_or("<invalid UTF-16>");
  out.push_back('"');
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t target[32768];
  const DWORD length = ::GetEnvironmentVariableW(L"ERVO_RECORD_TO", target, 32768);
  if (length == 0 || length >= 32768) return 2;

  std::string json = "{\"command_line\":";
  append_json_string(json, ::GetCommandLineW());
  json.append(",\"argv\":[");
  for (int i = 0; i < argc; ++i) {
    if (i > 0) json.push_back(',');
    append_json_string(json, argv[i]);
  }
  json.append("]}");

  // One file per run: a numbered name when the target exists already (two starts of the same program).
  std::wstring temporary = std::wstring(target) + L".part" + std::to_wstring(::GetCurrentProcessId());
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, json.data(), static_cast<DWORD>(json.size()), &written, nullptr) && written == json.size();
  ::CloseHandle(file);
  if (!ok) return 4;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name =
        attempt == 0 ? std::wstring(target) : std::wstring(target) + L"." + std::to_wstring(attempt);
    if (::MoveFileExW(temporary.c_str(), name.c_str(), 0)) return 0;
  }
  return 5;
}
