/*
 * Loads input files whole, after checking their type and size. regular_file_size is the gate each
 * reader passes, and read_into fills either a byte vector or a string through the same code. The
 * size is measured first and the read is held to it, so a file that changes length in between is
 * an error rather than a truncated result. Artifacts take their limit from the updater, other
 * files from the caller or a constant.
 */
#include "release/files.hpp"

#include <fstream>
#include <limits>
#include <system_error>

#include "update/download/download.hpp"

namespace ervo::release {
namespace {

// The size of a regular file, or a message naming why it cannot be read.
Result<std::uintmax_t> regular_file_size(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A missing file can come back as a status without an error code; the fixed text then fills the
  // message.
  if (error || !std::filesystem::exists(status)) {
    return fail("cannot read " + path.string() + ": " +
                (error ? error.message() : std::string("No such file or directory")));
  }
  // Directories, pipes and devices stop here, since the read below relies on a size known in
  // advance. status() follows symlinks, so a link to a regular file is accepted.
  if (!std::filesystem::is_regular_file(status)) return fail("cannot read " + path.string() + ": not a regular file");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return fail("cannot read " + path.string() + ": " + error.message());
  if (size > max_bytes) {
    return fail(path.string() + " is " + std::to_string(size) + " bytes long, more than such a file can be (" +
                std::to_string(max_bytes) + ")");
  }
  return size;
}

template <class Buffer>
Status read_into(const std::filesystem::path& path, std::uintmax_t max_bytes, Buffer& buffer) {
  auto size = regular_file_size(path, max_bytes);
  if (!size) return std::unexpected(size.error());
  std::ifstream in(path, std::ios::binary);
  buffer.resize(static_cast<std::size_t>(*size));
  // Both directions of change are caught: a file measured at 100 bytes that shrank fails the read,
  // and one that grew to 101 leaves a byte for peek() to find. An empty file passes with an empty
  // buffer.
  if (!in || !in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size())) ||
      in.peek() != std::ifstream::traits_type::eof()) {
    return fail("cannot read " + path.string() + ": it could not be read whole (changed while reading?)");
  }
  return {};
}

}  // namespace

Status check_artifact_size(const std::filesystem::path& path) {
  // The widest possible limit keeps the generic size message from firing, so an oversized artifact
  // gets the message below, which names the build setting.
  auto size = regular_file_size(path, std::numeric_limits<std::uintmax_t>::max());
  if (!size) return std::unexpected(size.error());
  if (*size > update::max_artifact_bytes()) {
    return fail(path.string() + " is " + std::to_string(*size) + " bytes long, larger than the shell downloads (" +
                std::to_string(update::max_artifact_bytes()) + " bytes, ERVO_UPDATER_MAX_ARTIFACT_BYTES)");
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_artifact(const std::filesystem::path& path) {
  if (auto fits = check_artifact_size(path); !fits) return std::unexpected(fits.error());
  std::vector<std::uint8_t> bytes;
  if (auto read = read_into(path, update::max_artifact_bytes(), bytes); !read) return std::unexpected(read.error());
  return bytes;
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::string text;
  if (auto read = read_into(path, max_bytes, text); !read) return std::unexpected(read.error());
  return text;
}

Status read_secret_file(const std::filesystem::path& path, SecretText& contents) {
  constexpr std::uintmax_t kMaxKeyFileBytes = 64 * 1024;
  // The limit is applied before the reserve, so it also bounds the allocation; 65536 bytes pass
  // and 65537 are refused.
  auto size = regular_file_size(path, kMaxKeyFileBytes);
  if (!size) return std::unexpected(size.error());
  // Reserved up front, so that the key is never copied into a second allocation.
  contents.storage().reserve(static_cast<std::size_t>(*size));
  return read_into(path, kMaxKeyFileBytes, contents.storage());
}

}  // namespace ervo::release
