// What fills the Windows shell's windows; each executable links one definition (ervo_add_studio_executable's
// WINDOW_CONTENT). Main thread.
#pragma once

#include "platform/windows/win32_platform.hpp"

namespace ervo::shell {

platform::windows::ContentFactory window_content();

}  // namespace ervo::shell
