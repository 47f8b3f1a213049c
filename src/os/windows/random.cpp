#include "os/random.hpp"

#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <limits>
#include <string>

#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng (bcryptprimitives.dll, Windows 10 and later) never fails once the module is loaded; older systems
// and wine lack it, and BCryptGenRandom with the system-preferred generator serves instead.
ProcessPrngFunction process_prng() {
  static const ProcessPrngFunction function = [] {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return win32::find_function<ProcessPrngFunction>(module, "ProcessPrng");
  }();
  return function;
}

}  // namespace

Status fill_random(std::span<std::uint8_t> bytes) {
  if (const ProcessPrngFunction prng = process_prng(); prng != nullptr) {
    prng(bytes.data(), bytes.size());
    return {};
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto chunk =
        static_cast<ULONG>(std::min<std::size_t>(bytes.size() - filled, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return fail("failed to read the system random generator: BCryptGenRandom failed with status " +
                  std::to_string(static_cast<unsigned long>(status)));
    }
    filled += chunk;
  }
  return {};
}

}  // namespace ervo::os
