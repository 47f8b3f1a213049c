/*
 * Builds per-application data and cache paths from the environment; both public functions share
 * one lookup and differ in the variable and the fallback they pass. Nothing is created or checked
 * on disk.
 */
#include "os/app_folders.hpp"

#include <cstdlib>
#include <string>

namespace ervo::os {
namespace {

// The XDG Base Directory rule: the variable when it holds an absolute path, else $HOME/<fallback>.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* fallback, std::string_view identifier) {
  const char* value = std::getenv(variable);
  // A relative or empty value counts as unset. With XDG_DATA_HOME=/d and identifier app the result
  // is /d/app; with only HOME=/home/u it is /home/u/.local/share/app.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(std::string("neither ") + variable + " nor HOME is usable");
  return std::filesystem::path(home) / fallback / std::string(identifier);
}

}  // namespace

Result<std::filesystem::path> app_data_folder(std::string_view identifier) {
  return xdg_folder("XDG_DATA_HOME", ".local/share", identifier);
}

Result<std::filesystem::path> app_cache_folder(std::string_view identifier) {
  return xdg_folder("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace ervo::os
