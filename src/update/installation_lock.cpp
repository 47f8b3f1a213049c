/*
 * Turns an executable's path into a lock file name and takes a shared lock on that file in the
 * first candidate folder that allows it. Shells meet on one lock only if they pass the same
 * product name and path spelling and settle on the same folder, so changing the hash, name format
 * or folder order would separate them.
 */
#include "update/installation_lock.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/app_folders.hpp"
#include "os/files.hpp"
#include "os/temporary_folder.hpp"

namespace ervo::update {
namespace {

// FNV-1a, 64 bits: a short, stable name for a path (a collision only makes two installations wait for each other).
std::uint64_t path_hash(const std::filesystem::path& path) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char8_t byte : path.u8string()) {
    hash ^= static_cast<std::uint8_t>(byte);
    // Unsigned multiplication wraps modulo 2^64, as the hash requires.
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::string installation_lock_file_name(std::string_view product_name, const std::filesystem::path& executable) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string name = std::string(product_name) + "-running-";
  const std::uint64_t hash = path_hash(executable);
  // Takes four bits at a time from the top, keeping leading zeros: a hash of 0x2F gives fourteen
  // zeros, then "2f".
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(hash >> shift) & 0x0F];
  return name + ".lock";
}

std::optional<os::SharedFileLock> hold_installation(std::string_view identifier, std::string_view product_name,
                                                    const std::filesystem::path& executable) {
  std::vector<std::filesystem::path> folders;
  if (auto runtime = os::user_runtime_folder()) folders.push_back(*runtime);
  if (auto data = os::app_data_folder(identifier); data && os::create_private_directories(*data)) {
    folders.push_back(*data);
  }
  folders.push_back(os::temporary_folder());
  const std::string name = installation_lock_file_name(product_name, executable);
  for (const std::filesystem::path& folder : folders) {
    // A relative folder would make the lock's place depend on each shell's working directory.
    if (folder.empty() || !folder.is_absolute()) continue;
    auto lock = os::SharedFileLock::try_acquire(folder / name);
    if (!lock) continue;
    return std::move(*lock);
  }
  return std::nullopt;
}

}  // namespace ervo::update
