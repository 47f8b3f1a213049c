// SemVer 2.0.0 versions: parsing, precedence and text form.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // MAJOR.MINOR.PATCH, then "-" and the pre-release identifiers, then "+" and the build identifiers.
  std::string to_string() const;

  // Every part equal, build metadata included.
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses the whole of `text` as a SemVer 2.0.0 version (no leading "v", no surrounding space). The error message
// says what was wrong and where. Any thread.
Result<Version> parse(std::string_view text);

// SemVer 2.0.0 precedence (section 11): build metadata is ignored, so 1.0.0+a and 1.0.0+b are equivalent here.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Precedence, and then, for versions of equal precedence, their build metadata identifier by identifier (with the
// same rules as pre-release identifiers; a shorter list is lower when the shared identifiers are equal, so no build
// metadata is lowest). Orders every pair of different versions: it gives `equal` only for equal versions.
std::strong_ordering compare_including_build(const Version& a, const Version& b);

}  // namespace ervo::semver
