#include "update/download_and_install.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "update/check/check.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/check/http_client.hpp"
#include "update/handoff/installer_handoff.hpp"
#include "update/handoff/installer_launch.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/updater.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::update {
namespace {

windows::InstallMode to_windows_mode(InstallMode mode) {
  switch (mode) {
    case InstallMode::basic_ui:
      return windows::InstallMode::kBasicUi;
    case InstallMode::quiet:
      return windows::InstallMode::kQuiet;
    case InstallMode::passive:
      break;
  }
  return windows::InstallMode::kPassive;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Status download_and_install(const Updater& updater, const OfferedUpdate& offered, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished) {
  const UpdaterSettings& settings = updater.settings;
  // The key and the signature are decoded before the download, so that a prehashed signature is hashed as the bytes
  // arrive; their errors still come after the download's.
  ArtifactVerifier verifier(settings.pubkey, offered.signature);

  http::RequestOptions request_options;
  request_options.headers = updater.options.extra_headers;
  request_options.default_accept = "application/octet-stream";
  request_options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  request_options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  // The check has parsed the address already; the serialized form is what is requested.
  auto url = parse_absolute_url(offered.url);
  if (!url) return std::unexpected(url.error());
  auto artifact = download_artifact(
      *url, request_options, [&verifier](std::span<const std::uint8_t> chunk) { verifier.update(chunk); }, on_chunk,
      on_finished);
  if (!artifact) return std::unexpected(artifact.error());

  if (auto verified = verifier.finish(*artifact, offered.version, settings.require_signed_version); !verified) {
    return verified;
  }

  HandOff hand_off{
      .product_name = updater.package_name,
      .version = offered.version,
      .install_mode = to_windows_mode(settings.windows.install_mode),
      .installer_args = settings.windows.installer_args,
      .handed_on_args = updater.installer_arguments,
      .temporary_directory = temporary_directory(),
      .systemroot = environment_value("SYSTEMROOT"),
      .cleanup_before_exit = updater.cleanup_before_exit,
      .open_program = open_program,
      .exit_process =
          [&updater] {
            if (updater.exit_process) updater.exit_process(0);
            // An updater made without the framework's exit still must not return into the application.
            std::fflush(nullptr);
            ::_exit(0);
          },
  };
  return hand_off_installer(hand_off, *artifact);
}

}  // namespace ervo::update
