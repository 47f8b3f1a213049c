// What fills the Windows shell's windows; each executable links one definition (ervo_backend_executable's
// WINDOW_CONTENT). Main thread.
#pragma once

#include "backends/win32/win32_platform.hpp"

namespace ervo::backends::win32 {

ContentFactory window_content();

}  // namespace ervo::backends::win32
