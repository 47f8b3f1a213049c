// Whole-line writers of core/stdio_lines.hpp for the standalone Windows build of the WebView2 tests, until the
// Windows platform layer provides them: one WriteFile per line, LF only, an absent stream drops the line.
#include <windows.h>

#include <mutex>
#include <string>

#include "core/stdio_lines.hpp"

namespace ervo::stdio {
namespace {

void write_line(DWORD which, std::string_view text) {
  static std::mutex lock;
  std::string line(text);
  line.push_back('\n');
  const std::lock_guard guard(lock);
  const HANDLE stream = GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

void write_stdout_line(std::string_view text) { write_line(STD_OUTPUT_HANDLE, text); }
void write_stderr_line(std::string_view text) { write_line(STD_ERROR_HANDLE, text); }

}  // namespace ervo::stdio
