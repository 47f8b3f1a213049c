// The build settings: the header and the JSON file of a program hold the same values (one list writes both), for a
// program with settings of its own; and a program with none gets the release's from their library.
#include "config/build_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#ifdef ERVO_TEST_READS_THROUGH_THE_FLOW
#include "update/download/download.hpp"
#endif

namespace {

nlohmann::json settings_file() {
  std::ifstream in(ERVO_TEST_SETTINGS_JSON);
  EXPECT_TRUE(in) << ERVO_TEST_SETTINGS_JSON;
  return nlohmann::json::parse(in);
}

TEST(BuildSettings, TheHeaderAndTheJsonFileHoldTheSameValues) {
  const nlohmann::json file = settings_file();
  const ervo::config::BuildSettings& settings = ervo::config::build_settings();
  const nlohmann::json compiled = {{"product_name", settings.product_name},
                                   {"version", settings.version},
                                   {"site_origin", settings.site_origin},
                                   {"updater_pubkey", settings.updater_pubkey},
                                   {"bundle_type", settings.bundle_type},
                                   {"max_artifact_bytes", settings.max_artifact_bytes},
                                   {"max_manifest_bytes", settings.max_manifest_bytes},
                                   {"max_manifest_size_text", settings.max_manifest_size_text},
                                   {"test_hooks", settings.test_hooks}};
  for (const auto& [key, value] : compiled.items()) EXPECT_EQ(file.value(key, nlohmann::json()), value) << key;
  // A setting added to the list shows up here too, and then belongs in the comparison above.
  std::set<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.insert(key);
  keys.erase("target");
  std::set<std::string> compared;
  for (const auto& [key, value] : compiled.items()) compared.insert(key);
  EXPECT_EQ(keys, compared);
  EXPECT_EQ(file["product_name"], ERVO_TEST_PRODUCT_NAME);
}

#ifdef ERVO_TEST_READS_THROUGH_THE_FLOW
TEST(BuildSettings, ALibraryThatReadsThemGetsTheReleasesWithoutSettingsOfItsOwn) {
  EXPECT_EQ(ervo::update::max_artifact_bytes(), settings_file()["max_artifact_bytes"].get<std::uint64_t>());
}
#endif

}  // namespace
