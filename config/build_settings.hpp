// The build settings of this executable: site origin, updater public key, installer kind (set per build in CMake).
#pragma once

#include "config/configuration.hpp"

namespace ervo::config {

// Generated per executable variant from config/build_settings.cpp.in. Any thread.
const BuildSettings& build_settings();

// "Mozilla/5.0 ... ErvoStudio/" followed by the version the program was built with.
extern const char kUserAgent[];

}  // namespace ervo::config
