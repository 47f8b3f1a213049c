// What kind of installer a verified release artifact is, told from its first bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ervo::update {

enum class InstallerKind {
  kZip,   // an archive that holds an NSIS installer or an MSI package
  kNsis,  // a Windows executable ("MZ")
  kMsi,   // a compound-file MSI package
};

// The kind, or nothing for an artifact of no known kind. Any thread.
std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> artifact);

}  // namespace ervo::update
