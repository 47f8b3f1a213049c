#include "update/run_from_host.hpp"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/semver/semver.hpp"
#include "update/check/check.hpp"
#include "update/download_and_install.hpp"
#include "update/update_line.hpp"
#include "update/updater.hpp"
#include "update/updater_settings.hpp"

namespace ervo::update {
namespace {

std::string string_of(ErvoUpdateText text) { return std::string(text.data, text.size); }

// The text is UTF-8 on every system; a path made from a plain string would read it in the Windows code page.
std::filesystem::path path_of(ErvoUpdateText text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data), text.size));
}

Result<Updater> updater_from_host(const ErvoUpdateHost& host) {
  const nlohmann::json settings_json =
      nlohmann::json::parse(std::string_view(host.settings_json.data, host.settings_json.size), nullptr, false);
  if (settings_json.is_discarded()) return fail("the updater settings handed to the update flow are not JSON");
  auto settings = read_updater_settings(settings_json);
  if (!settings) return std::unexpected(settings.error());
  auto version = semver::parse(std::string_view(host.current_version.data, host.current_version.size));
  if (!version) return std::unexpected(version.error());

  RegistrationOptions options;
  for (std::size_t i = 0; i < host.extra_header_count; ++i) {
    options.extra_headers.emplace_back(string_of(host.extra_headers[i].name), string_of(host.extra_headers[i].value));
  }
  std::vector<std::string> arguments;
  arguments.reserve(host.argument_count);
  for (std::size_t i = 0; i < host.argument_count; ++i) arguments.push_back(string_of(host.arguments[i]));

  return make_updater(UpdaterInputs{
      .settings = *settings,
      .options = std::move(options),
      .arguments = arguments,
      .cleanup_before_exit = [&host] { host.cleanup_before_exit(host.context); },
      .exit_process = [&host](int status) { host.exit_process(host.context, status); },
      .alone = [&host] { return host.alone == nullptr || host.alone(host.context) != 0; },
      .package_name = string_of(host.package_name),
      .identifier = string_of(host.identifier),
      .current_version = std::move(*version),
      .identification = Identification::of_this_build(string_of(host.bundle_type)),
      .executable_path = path_of(host.executable_path),
  });
}

// Obtain updater, check, download and install; the first error ends the update.
Status run_update(const ErvoUpdateHost& host) {
  auto updater = updater_from_host(host);
  if (!updater) return std::unexpected(updater.error());
  // Taken before the check and held to the end of the task (or the hand-off): another shell that starts meanwhile
  // neither checks nor downloads.
  auto turn = take_update_turn(*updater);
  if (!turn) return std::unexpected(turn.error());
  if (host.report_notice != nullptr) {
    for (const std::string& notice : turn->notices) host.report_notice(host.context, text_of(notice));
  }
  if (!turn->lock) return {};
  auto offered = check_for_update(*updater);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return {};
  // Returns only with an error: after starting the installer the process has ended. Both progress callbacks are
  // no-ops: nothing is shown or printed while the artifact downloads.
  return download_and_install(
      *updater, **offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, std::move(turn->lock));
}

}  // namespace

void run_update_from_host(const ErvoUpdateHost& host) {
  // No exception leaves the flow: an escaping one (an allocation failure, say) becomes the failure that ends the task.
  const Status done = run_contained([&host] { return run_update(host); });
  if (!done) {
    const std::string& message = done.error().message;
    host.report_failure(host.context, ErvoUpdateText{message.data(), message.size()});
  }
}

}  // namespace ervo::update
