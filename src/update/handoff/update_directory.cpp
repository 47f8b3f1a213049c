#include "update/handoff/update_directory.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ervo::update {
namespace {

constexpr std::string_view kRandomAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 16;

std::string random_suffix() {
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kRandomAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kRandomAlphabet.size()))];
  }
  return suffix;
}

}  // namespace

std::string os_error_message(int error_number) {
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::string update_directory_prefix(std::string_view product_name, std::string_view version) {
  return std::string(product_name) + "-" + std::string(version) + "-updater-";
}

Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view product_name, std::string_view version) {
  if (sodium_init() < 0) return fail("the random number generator could not be initialised");
  const std::string prefix = update_directory_prefix(product_name, version);
  // The version comes from the endpoint; it must stay one path component.
  if (prefix.find('/') != std::string::npos) return fail(os_error_message(EINVAL));
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = parent / (prefix + random_suffix());
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return fail(os_error_message(last_error));
}

}  // namespace ervo::update
