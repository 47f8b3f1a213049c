/*
 * Turns the values gathered from the running process into one Updater, after checking the inputs
 * that can make this fail. Operating system and architecture are fixed by the preprocessor at
 * compile time, while the bundle type arrives at run time. The data folder and rollout number are
 * stored as functions, so neither is looked up until something calls them.
 */
#include "update/updater.hpp"

#include <system_error>
#include <utility>

#include "os/app_folders.hpp"
#include "os/executable_path.hpp"
#include "os/random.hpp"

namespace ervo::update {
namespace {

constexpr const char* build_target() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__) || defined(_M_ARM)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

Identification Identification::of_this_build(std::string bundle_type) {
  // platform_keys() tests for this same word to leave the bundle key out.
  if (bundle_type.empty()) bundle_type = "unknown";
  return {build_target(), build_arch(), std::move(bundle_type)};
}

std::vector<std::string> platform_keys(const Identification& identification) {
  const std::string target_arch = identification.target + "-" + identification.arch;
  if (identification.bundle_type == "unknown") return {target_arch};
  // The more specific key comes first: "linux", "x86_64" and "deb" give "linux-x86_64-deb", then
  // "linux-x86_64".
  return {target_arch + "-" + identification.bundle_type, target_arch};
}

Result<Updater> make_updater(UpdaterInputs inputs) {
  if (inputs.settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  if (!inputs.executable_path) return std::unexpected(inputs.executable_path.error());
  const std::filesystem::path folder = inputs.executable_path->parent_path();
  // A bare file name such as "shell" has an empty parent path and ends here.
  if (folder.empty()) return fail("Failed to determine updater package extract path.");

  Updater updater;
  // Copied, because the inputs only refer to settings that the caller owns.
  updater.settings = inputs.settings;
  updater.options = std::move(inputs.options);
  // With no arguments at all, begin() + 1 would step past the end.
  if (!inputs.arguments.empty()) {
    updater.installer_arguments.assign(inputs.arguments.begin() + 1, inputs.arguments.end());
  }
  updater.cleanup_before_exit = std::move(inputs.cleanup_before_exit);
  updater.exit_process = std::move(inputs.exit_process);
  updater.alone = std::move(inputs.alone);
  updater.package_name = std::move(inputs.package_name);
  updater.identifier = std::move(inputs.identifier);
  updater.current_version = std::move(inputs.current_version);
  updater.identification = std::move(inputs.identification);
  updater.executable_path = *inputs.executable_path;
  updater.extract_path = folder;
  // Reads the updater's member, as the input was moved from above, and captures a copy that stays
  // valid when the updater itself is moved.
  updater.data_folder = [identifier = updater.identifier] { return os::app_data_folder(identifier); };
  updater.rollout_number = [data_folder = updater.data_folder]() -> Result<int> {
    auto data = data_folder();
    if (!data) return fail("cannot keep this installation's rollout number: " + data.error().message);
    return installation_rollout_number(*data, os::fill_random);
  };
  return updater;
}

Result<std::filesystem::path> current_executable_path() { return os::current_executable_path(); }

}  // namespace ervo::update
