// An updater: everything the check and the installation need, made once per update task from the registration.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/semver/semver.hpp"
#include "framework/app_handle.hpp"
#include "os/error.hpp"
#include "update/check/rollout.hpp"
#include "update/updater_plugin.hpp"
#include "update/updater_settings.hpp"

namespace ervo::update {

// The values that name this build in endpoint addresses, platform keys and file names.
struct Identification {
  std::string target;       // the operating system: "linux", "windows", ...
  std::string arch;         // the processor architecture: "x86_64", "aarch64", ...
  std::string bundle_type;  // the installer kind the executable was packaged for; "unknown" when not packaged

  // The target and arch this executable was compiled for, with the bundle type that its build settings record
  // (ervo_add_studio_executable's BUNDLE_TYPE; "unknown" when empty).
  static Identification of_this_build(std::string bundle_type = "unknown");
};

// The platform keys tried in a manifest's `platforms`, in order: "TARGET-ARCH-BUNDLE" (left out when the bundle type
// is "unknown"), then "TARGET-ARCH".
std::vector<std::string> platform_keys(const Identification& identification);

class Updater {
 public:
  UpdaterSettings settings;
  RegistrationOptions options;
  // Handed on to the installer: the process's command-line arguments without the program path.
  std::vector<std::string> installer_arguments;
  // The framework's clean-up before exit, run just before the installer is started.
  std::function<void()> cleanup_before_exit;
  // Ends the process (the framework's exit) once the installer has been started; does not return.
  std::function<void(int status)> exit_process;
  // Whether no other shell of this installation runs, asked just before the clean-up: while one does, its files are
  // in use and the installer would fail. Once it says yes, shells that start meanwhile do not update. None: yes.
  std::function<bool()> alone;
  std::string package_name;
  // The application's identifier: names the shell's own data and cache folders.
  std::string identifier;
  semver::Version current_version;
  Identification identification;
  // The running executable (it also names the installation, in the update records), and its folder.
  std::filesystem::path executable_path;
  std::filesystem::path extract_path;
  // This installation's rollout number, asked for only when a newer release is rolled out to part of the
  // installations; make_updater() keeps it in the shell's data folder.
  RolloutNumberSource rollout_number;
  // The shell's data folder (os::app_data_folder of `identifier`), where the base of a delta update is kept; none:
  // no base is kept or used.
  std::function<Result<std::filesystem::path>()> data_folder;
};

struct UpdaterInputs {
  const UpdaterSettings& settings;
  RegistrationOptions options;
  std::span<const std::string> arguments;  // the program path first
  std::function<void()> cleanup_before_exit;
  std::function<void(int status)> exit_process;
  std::function<bool()> alone;
  std::string package_name;
  std::string identifier;
  semver::Version current_version;
  Identification identification;
  Result<std::filesystem::path> executable_path;  // an error carries the operating system's message
};

// Makes an updater from the registration. Fails with "Updater does not have any endpoints set.", with the operating
// system's message when the executable's location could not be read, or with "Failed to determine updater package
// extract path." when that location has no parent folder. Any thread.
Result<Updater> make_updater(UpdaterInputs inputs);

// The location of the running executable (os::current_executable_path), or the operating system's message.
// Any thread.
Result<std::filesystem::path> current_executable_path();

// "Obtain updater": the updater made from the application's registered self-updater, its package information, its
// command-line arguments and its clean-up before exit, with this build's identification values. Any thread.
Result<Updater> obtain_updater(const framework::AppHandle& app);

}  // namespace ervo::update
