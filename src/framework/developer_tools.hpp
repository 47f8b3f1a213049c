// Whether a window's engine offers its developer tools: on in debug builds, off in release builds, on every backend.
#pragma once

namespace ervo::framework {

#ifdef NDEBUG
inline constexpr bool kDeveloperToolsEnabled = false;
#else
inline constexpr bool kDeveloperToolsEnabled = true;
#endif

}  // namespace ervo::framework
