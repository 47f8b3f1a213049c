#include "update/handoff/update_directory.hpp"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "os/files.hpp"
#include "os/temporary_folder.hpp"

namespace ervo::update {
namespace {

constexpr std::string_view kRandomAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 16;
// An installer that starts the new version does so while it is still running from its folder, so a handed-off
// folder is left alone for this long.
constexpr auto kHandedOffFolderAge = std::chrono::hours(24);

std::string random_suffix() {
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kRandomAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kRandomAlphabet.size()))];
  }
  return suffix;
}

// Whether the download into `directory` never finished: its "<product>-<version>-download" file is still there
// (it is renamed to the installer, or removed once the ZIP is extracted).
bool holds_unfinished_download(const std::filesystem::path& directory, std::string_view product_name) {
  const std::string prefix = std::string(product_name) + "-";
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with("-download")) return true;
  }
  return false;
}

bool is_older_than(const std::filesystem::path& path, std::chrono::hours age) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  return !error && written < std::filesystem::file_time_type::clock::now() - age;
}

}  // namespace

DirectoryGuard::~DirectoryGuard() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string os_error_message(int error_number) {
  // The C library's text for an errno value, on every system (the system category would read Win32 codes).
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::filesystem::path temporary_directory() { return os::temporary_folder(); }

std::string update_directory_prefix(std::string_view product_name, std::string_view version) {
  return std::string(product_name) + "-" + std::string(version) + "-updater-";
}

Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view product_name, std::string_view version) {
  if (sodium_init() < 0) return fail("the random number generator could not be initialised");
  const std::string prefix = update_directory_prefix(product_name, version);
  // The version comes from the endpoint; it must stay one path component.
  if (prefix.find('/') != std::string::npos) return fail(os_error_message(EINVAL));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = parent / (prefix + random_suffix());
    auto made = os::create_private_directory(candidate);
    if (!made) return std::unexpected(made.error());
    if (*made) return candidate;
  }
  return fail(os_error_message(EEXIST));
}

bool is_update_directory_name(std::string_view name, std::string_view product_name) {
  constexpr std::string_view kMarker = "-updater-";
  constexpr std::size_t kSuffixLength = 6;
  if (!name.starts_with(std::string(product_name) + "-")) return false;
  if (name.size() < product_name.size() + 1 + kMarker.size() + kSuffixLength) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (name.substr(name.size() - kSuffixLength - kMarker.size(), kMarker.size()) != kMarker) return false;
  return suffix.find_first_not_of(kRandomAlphabet) == std::string_view::npos;
}

void remove_stale_update_directories(const std::filesystem::path& parent, std::string_view product_name) {
  std::error_code error;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (!is_update_directory_name(path.filename().string(), product_name) || !os::is_own_directory(path)) {
      continue;
    }
    if (holds_unfinished_download(path, product_name) || is_older_than(path, kHandedOffFolderAge)) {
      stale.push_back(path);
    }
  }
  // remove_all removes a link, never what it points to.
  for (const std::filesystem::path& path : stale) std::filesystem::remove_all(path, error);
}

}  // namespace ervo::update
