#include "os/standard_streams.hpp"

#include <windows.h>

#include <algorithm>

namespace ervo::os {

void prepare_standard_streams() {}

void write_standard_stream(StandardStream stream, std::string_view bytes) {
  // WriteFile, not the C library's text-mode write, so that a line feed stays one byte on a pipe or file.
  HANDLE handle = ::GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // a windowed program started without streams
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

}  // namespace ervo::os
