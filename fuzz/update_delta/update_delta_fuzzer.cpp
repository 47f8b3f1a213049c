// libFuzzer target of applying a patch: the input is the patch file, applied to a fixed 64 KiB base with a bound of
// 256 KiB on the output. Properties checked beyond "no crash": the pieces handed on add up to the length returned,
// and never to more than the bound.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "update/delta/delta_patch.hpp"

namespace {

constexpr std::uint64_t kMaxOutput = 256 * 1024;

// The base of the seeds (make_seeds.sh writes the same bytes).
std::vector<std::uint8_t> make_base() {
  std::vector<std::uint8_t> base(64 * 1024);
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761U) >> 24U);
  }
  return base;
}

std::filesystem::path patch_path() {
  std::random_device random;
  return std::filesystem::temp_directory_path() /
         ("ervo-delta-fuzz-" + std::to_string(random()) + std::to_string(random()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> base = make_base();
  static const std::filesystem::path path = patch_path();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  auto file = ervo::os::NewFile::create(path);
  if (!file || !file->write_all(std::span(data, size))) std::abort();
  std::uint64_t handed_on = 0;
  auto rebuilt = ervo::update::apply_delta(base, *file, size, kMaxOutput, [&](std::span<const std::uint8_t> piece) {
    handed_on += piece.size();
    return ervo::Status{};
  });
  file->close();
  std::filesystem::remove(path, ignored);
  if (handed_on > kMaxOutput) std::abort();
  if (rebuilt && *rebuilt != handed_on) std::abort();
  return 0;
}
