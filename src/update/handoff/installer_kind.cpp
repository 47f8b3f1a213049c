/*
 * Compares the artifact's leading bytes with fixed signatures, the ZIP ones first, and lets the
 * first match decide. Nothing after the signature is looked at, so a match does not show that the
 * rest of the artifact is well formed.
 */
#include "update/handoff/installer_kind.hpp"

#include <algorithm>
#include <array>

namespace ervo::update {
namespace {

// The size test comes first, so std::equal never reads past the end of a short or empty `bytes`.
bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_zip(std::span<const std::uint8_t> bytes) {
  // Local file header, empty archive, spanned archive, and the "PK00" prefix of a split archive's first part.
  constexpr std::array<std::array<std::uint8_t, 4>, 3> kZipMagic = {{
      {0x50, 0x4B, 0x03, 0x04},
      {0x50, 0x4B, 0x05, 0x06},
      {0x50, 0x4B, 0x07, 0x08},
  }};
  constexpr std::array<std::uint8_t, 8> kSplitMagic = {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04};
  return std::ranges::any_of(kZipMagic, [&](const auto& magic) { return starts_with(bytes, magic); }) ||
         starts_with(bytes, kSplitMagic);
}

}  // namespace

std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> artifact) {
  constexpr std::array<std::uint8_t, 2> kExecutableMagic = {'M', 'Z'};
  constexpr std::array<std::uint8_t, 8> kCompoundFileMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (is_zip(artifact)) return InstallerKind::kZip;
  if (starts_with(artifact, kExecutableMagic)) return InstallerKind::kNsis;
  if (starts_with(artifact, kCompoundFileMagic)) return InstallerKind::kMsi;
  return std::nullopt;
}

}  // namespace ervo::update
