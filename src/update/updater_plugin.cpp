/*
 * Stores the settings only after they were read without error, and answers false to page calls,
 * whatever they contain.
 */
#include "update/updater_plugin.hpp"

namespace ervo::update {

Status UpdaterPlugin::initialize(const nlohmann::json& settings) {
  auto read = read_updater_settings(settings);
  if (!read) return std::unexpected(read.error());
  settings_ = std::move(*read);
  return {};
}

bool UpdaterPlugin::handle_call(framework::PageCall call) {
  (void)call;
  return false;
}

}  // namespace ervo::update
