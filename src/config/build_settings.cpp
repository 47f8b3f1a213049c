// Compiled into each executable with the folder of its own generated settings header on the include path
// (ervo_add_build_settings() in cmake/ErvoBuildSettings.cmake), and into ervo_release_build_settings, the release's
// settings for any program that has none of its own.
#include "config/build_settings.hpp"

#include "ervo_build_settings.hpp"

namespace ervo::config {

const BuildSettings& build_settings() {
  static const BuildSettings settings = generated::values();
  return settings;
}

const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
    "Safari/537.36 ErvoStudio/" ERVO_BUILD_VERSION;

}  // namespace ervo::config
