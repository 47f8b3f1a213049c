// The settings a build is made with. They are set in CMake (the ERVO_* cache variables, and per executable by
// ervo_add_build_settings(): cmake/ErvoBuildSettings.cmake), which generates one header of them per executable;
// config/build_settings.cpp, compiled into each executable, reads that header and nothing else does.
#pragma once

#include <cstdint>
#include <string>

namespace ervo::config {

struct BuildSettings {
  std::string product_name;              // "ERVO Studio": window title, start-up reports, update folder names
  std::string version;                   // SemVer text of this build
  std::string site_origin;               // scheme and host of the maker's site, e.g. "https://studio.example"
  std::string updater_pubkey;            // base64 of the minisign public-key file
  std::string bundle_type;               // installer kind the executable was packaged for
  std::uint64_t max_artifact_bytes = 0;  // the largest update artifact downloaded
  std::uint64_t max_manifest_bytes = 0;  // the largest release manifest read (and written by ervo-release)
  std::string max_manifest_size_text;    // max_manifest_bytes for messages, e.g. "16 MiB"
  bool test_hooks = false;               // a build for the tests: it reads the test-only settings
};

// This executable's build settings. Any thread.
const BuildSettings& build_settings();

// "Mozilla/5.0 ... ErvoStudio/" followed by the version the program was built with.
extern const char kUserAgent[];

}  // namespace ervo::config
