// The release tool's signed APT repository: `apt-keygen` makes the maker's OpenPGP key, `apt` writes a repository
// from .deb files (pool, Packages and its compressed forms, Release, InRelease, Release.gpg) with Debian's
// apt-ftparchive and signs it with gpg, which work in a private, temporary keyring that is removed afterwards.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"
#include "release/command_line.hpp"
#include "release/secret.hpp"

namespace ervo::release::apt {

// A failed command: wrong usage (exit 2) or a failure (exit 1).
struct AptError {
  bool wrong_usage = false;
  std::string message;
};
using AptStatus = std::expected<void, AptError>;

// Reads the password for `prompt` (from the terminal or the descriptor the command line named) into `password`.
using PasswordReader = std::function<Status(std::string_view prompt, SecretText& password)>;

struct PasswordInput {
  PasswordReader read;
  bool from_descriptor = false;  // a terminal is asked twice for a new password, a descriptor once
};

extern const std::string_view kKeygenHelp;
extern const std::string_view kRepositoryHelp;
std::vector<OptionRule> keygen_options();
std::vector<OptionRule> repository_options();

AptStatus keygen(const ParsedOptions& options, const PasswordInput& password);
AptStatus write_repository(const ParsedOptions& options, const PasswordInput& password);

// --- the rules, on their own for tests ------------------------------------------------------------------------

struct DebFields {
  std::string package;
  std::string version;
  std::string architecture;
};

// The fields of `dpkg-deb --field FILE Package Version Architecture`, each checked: a package name of Debian's
// form, a version of its characters, an architecture name. Anything else (another field, a line of another form, a
// field twice or missing) is refused.
Result<DebFields> read_deb_fields(std::string_view text);

// Where a package goes in the pool: pool/COMPONENT/P/PACKAGE/PACKAGE_VERSION_ARCH.deb, with P the first letter (the
// first four for lib*), the version without its epoch (the pool file names of Debian's archive).
std::string pool_path(std::string_view component, const DebFields& fields);

// A suite, component or keyring file name: letters, digits, ".", "_", "-" and "+", not starting with "." or "-".
bool is_plain_name(std::string_view name);

// The fingerprint of the one secret primary key in `gpg --with-colons --list-secret-keys` output.
Result<std::string> secret_key_fingerprint(std::string_view colons);

}  // namespace ervo::release::apt
