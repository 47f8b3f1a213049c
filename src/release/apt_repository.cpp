/*
 * Makes the OpenPGP key of an APT repository and writes the signed repository itself, by running
 * gpg, gpgv, dpkg-deb and apt-ftparchive as separate programs. Both commands check their options
 * first, then read the password, then work with a gpg home in a temporary folder that is removed
 * when they return. Writing a repository goes in a fixed order: read the packages, try the key,
 * fill the pool, index the whole pool, write Release, export the public key, sign, and check the
 * signatures. Each step reads what the one before it left on disk, so the order cannot be changed
 * freely.
 */
#include "release/apt_repository.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

#include "config/build_settings.hpp"
#include "core/text.hpp"
#include "os/files.hpp"
#include "os/password_input.hpp"
#include "os/temporary_folder.hpp"
#include "os/tool_run.hpp"
#include "os/whole_file.hpp"

namespace ervo::release::apt {
namespace {

namespace fs = std::filesystem;

// The help texts below repeat these four defaults in words, so a change here needs the same change
// there.
constexpr std::string_view kDefaultSecretKey = "ervo-release-apt.key";
constexpr std::string_view kDefaultKeyring = "ervo-studio-archive-keyring.gpg";
constexpr std::string_view kDefaultSuite = "stable";
constexpr std::string_view kDefaultComponent = "main";

// The first member of AptError separates a wrong command line (true) from a run that failed
// (false). The helpers below return plain errors, which keygen and write_repository turn into one
// of the two.
AptStatus usage(std::string message) { return std::unexpected(AptError{true, std::move(message)}); }
AptStatus failure(std::string message) { return std::unexpected(AptError{false, std::move(message)}); }

// Writes by length, since a string_view need not end in a null character. No line feed is added;
// callers bring their own.
void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The last lines a tool wrote on standard error, as one line: what a failure says.
std::string tool_said(const os::ToolOutcome& outcome) {
  // Works on a copy, so the outcome stays as the tool left it. Trailing line ends go first, so
  // that they neither use up the length limit nor turn into spaces at the end.
  std::string text = outcome.errors;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  constexpr std::size_t kShown = 2000;
  // The end is kept, not the start, because tools tend to name the fatal error last. A text of
  // 2500 bytes becomes "..." and its last 2000.
  if (text.size() > kShown) text = "..." + text.substr(text.size() - kShown);
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (text.empty()) text = "(nothing on standard error)";
  return text + " (exit status " + std::to_string(outcome.exit_status) + ")";
}

// The working directory stays empty except for the two apt-ftparchive runs, whose paths are
// relative to the repository.
os::ToolRun tool(std::vector<std::string> command, fs::path working_directory = {}) {
  os::ToolRun run;
  run.command = std::move(command);
  run.working_directory = std::move(working_directory);
  return run;
}

// Runs a tool that must succeed; `what` names the step in the failure.
Result<os::ToolOutcome> run_checked(const os::ToolRun& run, std::string_view what) {
  // Two kinds of failure meet here: the tool could not be run at all, which has only the runner's
  // message, and the tool ran but reported an error, which quotes its standard error.
  auto outcome = os::run_tool(run);
  if (!outcome) return fail(std::string(what) + ": " + outcome.error().message);
  // apt-ftparchive reports some errors ("E: ...") and still ends with status 0.
  const bool reported_error = outcome->errors.starts_with("E: ") || outcome->errors.find("\nE: ") != std::string::npos;
  // Either sign is enough. A run with status 0 whose standard error has a line starting with "E: "
  // fails too, and its message then ends in "(exit status 0)".
  if (outcome->exit_status != 0 || reported_error) return fail(std::string(what) + ": " + tool_said(*outcome));
  return outcome;
}

// Gives two lowercase hex digits per random byte: 6 bytes make 12 digits. sodium_bin2hex also
// writes a terminating null, so the buffer has 13 characters and the last is dropped again.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  randombytes_buf(random.data(), random.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  hex.pop_back();
  return hex;
}

// A private, temporary OpenPGP home for gpg: the maker's key lives in it only while the command runs. The agent
// that gpg starts for it is ended and the folder removed when this goes away.
class TemporaryKeyring {
 public:
  TemporaryKeyring() = default;
  // Not copyable, because the destructor deletes the folder: a copy that went away would remove
  // the home under the one still in use.
  TemporaryKeyring(const TemporaryKeyring&) = delete;
  TemporaryKeyring& operator=(const TemporaryKeyring&) = delete;
  ~TemporaryKeyring() {
    if (root_.empty()) return;
    // The agent is ended before its folder is deleted, as its sockets lie in that home. home_ is
    // set only once the home exists, so without one no gpgconf is run. Failures are ignored here,
    // since a destructor has nobody to report them to.
    if (!home_.empty()) (void)os::run_tool(tool({"gpgconf", "--homedir", home_.string(), "--kill", "all"}));
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Must succeed before gpg() or folder() is used; until then both paths are empty.
  Status create() {
    // gpg's agent puts its sockets in the home, whose path must fit a socket address (108 bytes with its end): the
    // first temporary folder where it does.
    std::vector<fs::path> parents = {os::temporary_folder()};
    for (const fs::path& folder : os::system_temporary_folders()) parents.push_back(folder);
    for (const fs::path& parent : parents) {
      // A random name for each candidate keeps runs at the same time apart.
      const fs::path candidate = parent / ("ervo-apt-" + random_hex(6));
      constexpr std::size_t kSocketPathLimit = 107;
      // Measures the longest socket name expected in the home. The part after the parent folder
      // takes 48 characters (22 for "/ervo-apt-" and 12 digits, 26 for
      // "/gnupg/S.gpg-agent.browser"), so a parent of up to 59 characters fits. "/tmp" gives 52 in
      // all.
      if ((candidate / "gnupg" / "S.gpg-agent.browser").string().size() > kSocketPathLimit) continue;
      auto made = os::create_private_directory(candidate);
      // A folder that cannot be made is no error yet; the next parent is tried, and only when none
      // is left does create() fail.
      if (!made || !*made) continue;
      // Set as soon as the folder exists, so that the destructor removes it even when making the
      // home inside it fails.
      root_ = candidate;
      auto home = os::create_private_directory(root_ / "gnupg");
      if (!home || !*home) return fail("cannot make a temporary folder in " + root_.string());
      home_ = root_ / "gnupg";
      return {};
    }
    return fail("cannot make a private temporary folder with a short path (for gpg's sockets) in " +
                os::temporary_folder().string() + ", /tmp or /var/tmp");
  }

  // The folder above the gpg home. write_repository also uses it as scratch space for
  // apt-ftparchive, and sign_release as the home of gpgv, which there does not see the keyring gpg
  // works on.
  const fs::path& folder() const { return root_; }

  // gpg on this home, without a terminal; `passphrase` (when given) through a pipe, never on the command line.
  Result<os::ToolOutcome> gpg(std::vector<std::string> arguments, std::string_view what,
                              const SecretText* passphrase = nullptr) const {
    // --batch and --no-tty keep gpg from asking questions, so a step that would need an answer
    // fails instead of waiting.
    std::vector<std::string> command = {"gpg", "--batch", "--no-tty", "--homedir", home_.string()};
    if (passphrase != nullptr) {
      // Loopback mode makes gpg take the password from the descriptor; without it the agent would
      // start its own pinentry dialog. The number given here has to be the descriptor on which the
      // tool finds run.secret.
      command.insert(command.end(),
                     {"--pinentry-mode", "loopback", "--passphrase-fd", std::to_string(os::kToolSecretDescriptor)});
    }
    // The caller's arguments come after the common options, so a command such as --import and its
    // file stay together at the end.
    command.insert(command.end(), arguments.begin(), arguments.end());
    os::ToolRun run = tool(std::move(command));
    if (passphrase != nullptr) run.secret = passphrase->text();
    return run_checked(run, what);
  }

  // Finds the fingerprint of the key just made or imported. An imported file with no secret key or
  // with several fails here, so later steps can name the key without doubt.
  Result<std::string> only_secret_key() const {
    auto listed = gpg({"--with-colons", "--list-secret-keys"}, "gpg could not list the secret key");
    if (!listed) return std::unexpected(listed.error());
    return secret_key_fingerprint(listed->output);
  }

 private:
  fs::path root_;
  fs::path home_;
};

// The password line for gpg's --passphrase-fd: the password and a line feed ("" for a key without one).
Status passphrase_line(const ParsedOptions& options, const PasswordInput& input, std::string_view prompt, bool twice,
                       SecretText& line) {
  // Room for the longest password and the line feed, so that appending need not move the text to a
  // larger buffer and leave the old one behind unwiped.
  line.storage().reserve(os::kMaxPasswordBytes + 2);
  if (!options.has("no-password")) {
    if (auto read = input.read(prompt, line); !read) return read;
    // An empty line is refused because it would otherwise mean the same to gpg as --no-password,
    // without the user having said so.
    if (line.empty()) return fail("an empty password is refused; use --no-password for a key without one");
    // Asked again only for a new key typed at the terminal, where a slip would lock the key for
    // good. A descriptor is read once, as it supplies a single line.
    if (twice && !input.from_descriptor) {
      SecretText again;
      if (auto read = input.read("The same password again: ", again); !read) return read;
      // The lengths are compared first because sodium_memcmp takes one length for both sides. It
      // compares in constant time, unlike an ordinary string comparison.
      if (line.text().size() != again.text().size() ||
          sodium_memcmp(line.text().data(), again.text().data(), line.text().size()) != 0) {
        return fail("the two passwords differ");
      }
    }
  }
  // With --no-password the line feed is the whole text, which gpg reads as an empty password. The
  // callers can thus pass the line on in both cases.
  line.storage().push_back('\n');
  return {};
}

// A secret a tool wrote on standard output: moved into wiped storage, and the tool's copy wiped.
void take_secret_output(os::ToolOutcome& outcome, SecretText& into) {
  // Reserved to the exact size first, so that the copy is made in one piece and no partial buffer
  // is given up on the way.
  into.storage().reserve(outcome.output.size());
  into.storage().assign(outcome.output);
  // Overwrites the bytes but keeps the length: outcome.output afterwards holds zeros, so it must
  // not be read again as the key.
  sodium_memzero(outcome.output.data(), outcome.output.size());
}

// Refuses control characters, above all the line feed, which would start a new field in Release.
// The cast matters where char is signed: the bytes of a UTF-8 letter such as "é" would be negative
// and count as below 0x20. An empty text passes, so callers check for that themselves.
bool is_single_line_text(std::string_view text) {
  return text::is_valid_utf8(text) && std::none_of(text.begin(), text.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
         });
}

// At least two characters, the first a lowercase letter or digit. With no slash and no underscore
// allowed, the name stays one folder in pool_path, and the underscores in a pool file name are
// separators only.
bool is_package_name(std::string_view name) {
  return name.size() >= 2 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
         });
}

// Must start with a digit. The colon is let through for an epoch, as in "1:2.3-1", which pool_path
// leaves out of the file name; slash and underscore are not allowed, for the same reason as in a
// package name.
bool is_version(std::string_view version) {
  return !version.empty() && version[0] >= '0' && version[0] <= '9' &&
         std::all_of(version.begin(), version.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                  c == '.' || c == '~' || c == ':';
         });
}

// Hyphens are allowed for names such as "kfreebsd-amd64". "all" passes as well; pool_architectures
// sorts it out later.
bool is_architecture(std::string_view architecture) {
  return !architecture.empty() && std::all_of(architecture.begin(), architecture.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Whether two files hold the same bytes, read a piece at a time.
Result<bool> same_contents(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // The sizes settle most cases without reading. A size that cannot be read counts as a
  // difference, not as an error, so the caller then refuses the package.
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  if (!first || !second) return fail("cannot read " + a.string() + " or " + b.string());
  std::vector<char> one(1 << 16);
  std::vector<char> two(1 << 16);
  // The last read of a file comes up short and ends the loop, but its bytes are still compared,
  // because the check follows the reads. For a file of exactly 65536 bytes the second round reads
  // 0 bytes on both sides and finds them equal.
  while (first && second) {
    first.read(one.data(), static_cast<std::streamsize>(one.size()));
    second.read(two.data(), static_cast<std::streamsize>(two.size()));
    if (first.gcount() != second.gcount() || !std::equal(one.begin(), one.begin() + first.gcount(), two.begin())) {
      return false;
    }
  }
  return true;
}

// A package named on the command line, with fields that have passed read_deb_fields and so can be
// put into a pool path.
struct IncomingDeb {
  fs::path file;
  DebFields fields;
};

Result<IncomingDeb> inspect_deb(const std::string& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return fail("cannot read " + file + ": not a regular file");
  // Asks for exactly the three fields that read_deb_fields knows; a fourth one here would be
  // refused there.
  auto fields = run_checked(tool({"dpkg-deb", "--field", file, "Package", "Version", "Architecture"}),
                            "dpkg-deb could not read " + file);
  if (!fields) return std::unexpected(fields.error());
  auto read = read_deb_fields(fields->output);
  if (!read) return fail(file + ": " + read.error().message);
  return IncomingDeb{fs::path(file), std::move(*read)};
}

// Puts each package into the pool; a pool file of the same name must hold the same bytes.
Status add_to_pool(const fs::path& repository, std::string_view component, const std::vector<IncomingDeb>& debs) {
  for (const IncomingDeb& deb : debs) {
    // The target name comes from the fields inside the package, not from the name of the given
    // file.
    const fs::path target = repository / pool_path(component, deb.fields);
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return fail("cannot make " + target.parent_path().string() + ": " + error.message());
    // symlink_status does not follow links, so a link that points nowhere also counts as taken and
    // is not written through.
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
      auto same = same_contents(deb.file, target);
      if (!same) return std::unexpected(same.error());
      if (!*same) {
        return fail(target.string() +
                    " already holds another package of that name; a published version is never "
                    "replaced (give the new one another version)");
      }
      // The same bytes are accepted silently, so a run can be repeated with packages it has
      // already added. This also covers a run that stopped halfway, since packages already copied
      // stay in the pool.
      continue;
    }
    fs::copy_file(deb.file, target, error);
    if (error) return fail("cannot copy " + deb.file.string() + " to " + target.string() + ": " + error.message());
    // Mode 0644 whatever the source file had, because a copy may carry over a private mode and a
    // published package must be readable by others.
    fs::permissions(
        target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, error);
  }
  return {};
}

// The architectures of the pool's packages, by their file names (PACKAGE_VERSION_ARCH.deb, as pool_path names
// them); "all" is in every architecture's index.
Result<std::set<std::string>> pool_architectures(const fs::path& pool) {
  std::set<std::string> architectures;
  std::error_code error;
  // Walks all of the component's pool, so packages of earlier runs are indexed again along with
  // the new ones. An error ends the loop and is reported after it.
  for (auto entry = fs::recursive_directory_iterator(pool, error); !error && entry != fs::end(entry);
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!entry->is_regular_file() || !name.ends_with(".deb")) continue;
    const std::size_t underscore = name.rfind('_');
    if (underscore == std::string::npos) continue;
    // Cuts out what lies between the last underscore and ".deb" (4 characters). For
    // "foo_1.2-1_amd64.deb" the length is 19 and the underscore at 9, which leaves 19 - 9 - 1 - 4
    // = 5 characters, "amd64".
    std::string architecture = name.substr(underscore + 1, name.size() - underscore - 1 - 4);
    if (is_architecture(architecture) && architecture != "all") architectures.insert(std::move(architecture));
  }
  if (error) return fail("cannot read " + pool.string() + ": " + error.message());
  if (architectures.empty()) {
    return fail("the pool holds no package of a machine architecture (only \"all\"); apt needs one to index");
  }
  return architectures;
}

// Separated by single spaces and sorted, as a set is: "amd64 arm64" whichever package was found
// first. The same text goes into the index configuration and into Release, so the two agree.
std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// For files that are published or hold nothing secret: readable by everyone, and an existing one
// is replaced, as each run writes the suite anew.
Status write_public(const fs::path& path, std::string_view contents) {
  return os::write_whole_file(path, contents, os::FileAccess::kEveryoneReads, os::ExistingFile::kReplace);
}

// Writes the indices and Release of the suite with apt-ftparchive.
Status write_indices(const fs::path& repository, const fs::path& scratch, std::string_view suite,
                     std::string_view component, std::string_view origin, std::string_view label) {
  // Needs the pool to be filled already, since the architectures are taken from its file names.
  auto architectures = pool_architectures(repository / "pool" / component);
  if (!architectures) return std::unexpected(architectures.error());
  const fs::path dist = repository / "dists" / suite;
  std::error_code error;
  for (const std::string& architecture : *architectures) {
    // One folder per architecture, made beforehand so that the index files have a place to go,
    // such as dists/stable/main/binary-amd64.
    fs::create_directories(dist / component / ("binary-" + architecture), error);
    if (error) return fail("cannot make the indices' folder in " + dist.string() + ": " + error.message());
  }
  // A Release of an earlier run would be listed in the new one.
  for (const char* name : {"Release", "InRelease", "Release.gpg"}) fs::remove(dist / name, error);

  // Relative on purpose: both apt-ftparchive runs have the repository as working directory, so
  // that the indices name the packages as "pool/..." and not by a path of this machine.
  const std::string dist_name = "dists/" + std::string(suite);
  // The path goes between quotes in the configuration, where a quote of its own would end the
  // string early. The other values put there cannot hold one, as is_plain_name and is_architecture
  // have checked them.
  if (scratch.string().find('"') != std::string::npos) return fail("the temporary folder's path holds a quote");
  // The cache of package data apt-ftparchive keeps between runs lives in the temporary folder: every run reads the
  // pool afresh (and writes nothing outside the repository).
  const std::string config = "Dir { ArchiveDir \".\"; CacheDir \"" + scratch.string() +
                             "\"; };\n"
                             "Default { Packages::Compress \". gzip xz\"; FileMode 0644; };\n"
                             "TreeDefault { Directory \"pool/$(SECTION)\"; Contents \" \"; };\n"
                             "Tree \"" +
                             dist_name + "\" { Sections \"" + std::string(component) + "\"; Architectures \"" +
                             joined(*architectures) + "\"; };\n";
  const fs::path config_path = scratch / "apt-ftparchive.conf";
  if (auto written = write_public(config_path, config); !written) return written;
  // Has to run before the release step below, which lists the index files with their sizes and
  // checksums.
  if (auto made = run_checked(tool({"apt-ftparchive", "generate", config_path.string()}, repository),
                              "apt-ftparchive could not write the package indices");
      !made) {
    return std::unexpected(made.error());
  }
  const std::string field = "APT::FTPArchive::Release::";
  // Origin and label are passed as arguments, not through the configuration file, so quotes in
  // them need no escaping.
  auto release = run_checked(
      tool({"apt-ftparchive", "-o", field + "Origin=" + std::string(origin), "-o",
            field + "Label=" + std::string(label), "-o", field + "Suite=" + std::string(suite), "-o",
            field + "Codename=" + std::string(suite), "-o", field + "Architectures=" + joined(*architectures), "-o",
            field + "Components=" + std::string(component), "release", dist_name},
           repository),
      "apt-ftparchive could not write Release");
  if (!release) return std::unexpected(release.error());
  // The text is collected from standard output and written only after the tool has ended.
  // Redirected straight into the folder, Release would be found and listed by the very run that
  // makes it.
  return write_public(dist / "Release", release->output);
}

Status sign_release(const TemporaryKeyring& keyring, const std::string& fingerprint, const fs::path& dist,
                    const SecretText& passphrase, const fs::path& public_keyring) {
  const std::string release = (dist / "Release").string();
  // Shared by both signatures. "--output -" sends the result to standard output, so gpg itself
  // creates no file in the repository.
  const std::vector<std::string> as_key = {"--local-user", fingerprint, "--digest-algo", "SHA512", "--output", "-"};
  std::vector<std::string> clearsign = as_key;
  clearsign.insert(clearsign.end(), {"--clearsign", release});
  auto inline_signed = keyring.gpg(clearsign, "gpg could not sign Release", &passphrase);
  if (!inline_signed) return std::unexpected(inline_signed.error());
  std::vector<std::string> detach = as_key;
  detach.insert(detach.end(), {"--armor", "--detach-sign", release});
  auto detached = keyring.gpg(detach, "gpg could not sign Release", &passphrase);
  if (!detached) return std::unexpected(detached.error());
  // Both signatures exist before the first is written, so a failure of gpg leaves neither file
  // behind.
  if (auto written = write_public(dist / "InRelease", inline_signed->output); !written) return written;
  if (auto written = write_public(dist / "Release.gpg", detached->output); !written) return written;
  // What was written must pass apt's own check, gpgv with the published key alone.
  const fs::path absolute_keyring = fs::absolute(public_keyring);
  // InRelease carries its text with it and is checked alone. Release.gpg is only the signature, so
  // the file it signs follows as a second argument.
  for (const std::vector<std::string>& check : {std::vector<std::string>{(dist / "InRelease").string()},
                                                std::vector<std::string>{(dist / "Release.gpg").string(), release}}) {
    std::vector<std::string> command = {"gpgv", "--homedir", keyring.folder().string(), "--keyring",
                                        absolute_keyring.string()};
    command.insert(command.end(), check.begin(), check.end());
    if (auto verified = run_checked(tool(command), "the new signature does not pass gpgv"); !verified) {
      return std::unexpected(verified.error());
    }
  }
  return {};
}

// Uses symlink_status, so a link that points nowhere counts as existing too. A status that cannot
// be read is treated the same way, and the command stops.
Status ensure_absent(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
    return fail(path.string() + " already exists; use --force to replace it");
  }
  return {};
}

}  // namespace

const std::string_view kKeygenHelp =
    "Usage: ervo-release apt-keygen [-s SECFILE] [-k KEYRING] [--uid \"NAME <EMAIL>\"]\n"
    "                               [--no-password | --password-fd N] [--force]\n"
    "\n"
    "Makes the OpenPGP key (Ed25519, signing only, no expiry) that signs the APT repository, with gpg in a\n"
    "temporary keyring that is removed afterwards: the secret key SECFILE (default ervo-release-apt.key, armored,\n"
    "mode 0600, protected by a password read from the terminal) and the public key KEYRING (default\n"
    "ervo-studio-archive-keyring.gpg), in the binary form apt's Signed-By takes. Prints the fingerprint.\n"
    "\n"
    "  -s, --secret-key SECFILE   where to write the secret key\n"
    "  -k, --keyring KEYRING      where to write the public key\n"
    "      --uid \"NAME <EMAIL>\"   the key's user id (default: the product name and \"packages\")\n"
    "      --no-password          store the secret key without a password\n"
    "      --password-fd N        read the password (one line) from file descriptor N instead of the terminal\n"
    "      --force                replace existing key files\n";

const std::string_view kRepositoryHelp =
    "Usage: ervo-release apt --repository DIR -s SECFILE [--no-password | --password-fd N]\n"
    "                        [--suite S] [--component C] [--origin O] [--label L] [--keyring-name NAME] FILE.deb...\n"
    "\n"
    "Adds each FILE.deb to the APT repository in DIR (made when missing) and writes it anew, signed: the pool\n"
    "(pool/C/P/PACKAGE/PACKAGE_VERSION_ARCH.deb; a file there is never replaced by different bytes), the indices\n"
    "dists/S/C/binary-ARCH/Packages, .gz and .xz of every package in the pool (apt-ftparchive), dists/S/Release,\n"
    "and its signatures InRelease and Release.gpg (gpg, with the key of SECFILE, whose password is read from the\n"
    "terminal). Also writes DIR/NAME, the public key in the form apt's Signed-By takes, and checks both signatures\n"
    "with gpgv and that key alone. Publish DIR as it is; a package made with ERVO_APT_REPOSITORY=<its address>\n"
    "and ERVO_APT_KEYRING=DIR/NAME installs a source that apt updates it from.\n"
    "\n"
    "      --repository DIR       the repository folder\n"
    "  -s, --secret-key SECFILE   the secret key (ervo-release apt-keygen)\n"
    "      --no-password          the secret key has no password\n"
    "      --password-fd N        read the password (one line) from file descriptor N instead of the terminal\n"
    "      --suite S              the suite (default stable)\n"
    "      --component C          the component (default main)\n"
    "      --origin O, --label L  Release's Origin and Label (default: the product name)\n"
    "      --keyring-name NAME    the public key's file name in DIR (default ervo-studio-archive-keyring.gpg)\n";

// Each rule gives the long name, the letter of the short form (0 for none) and whether a value
// follows. The names must match those that keygen and passphrase_line ask for.
std::vector<OptionRule> keygen_options() {
  return {{"secret-key", 's', true}, {"keyring", 'k', true},   {"uid", 0, true},
          {"no-password", 0, false}, {"password-fd", 0, true}, {"force", 0, false}};
}

std::vector<OptionRule> repository_options() {
  return {{"repository", 0, true},  {"secret-key", 's', true}, {"no-password", 0, false},
          {"password-fd", 0, true}, {"suite", 0, true},        {"component", 0, true},
          {"origin", 0, true},      {"label", 0, true},        {"keyring-name", 0, true}};
}

AptStatus keygen(const ParsedOptions& options, const PasswordInput& password) {
  if (!options.operands.empty()) return usage("apt-keygen takes no file operands");
  if (options.has("no-password") && options.has("password-fd")) {
    return usage("--no-password and --password-fd exclude each other");
  }
  const fs::path secret_path = options.value("secret-key").value_or(std::string(kDefaultSecretKey));
  const fs::path keyring_path = options.value("keyring").value_or(std::string(kDefaultKeyring));
  const std::string uid = options.value("uid").value_or(config::build_settings().product_name + " packages");
  if (!is_single_line_text(uid) || uid.empty()) return usage("--uid needs one line of text");
  // Compared as absolute, normalized paths, so that "key" and "./key" count as the same file.
  // Otherwise the public key, written second, would replace the secret key.
  if (fs::absolute(secret_path).lexically_normal() == fs::absolute(keyring_path).lexically_normal()) {
    return usage("the secret key and the public keyring cannot be the same file");
  }
  const bool force = options.has("force");
  // Checked before the password is asked for, so that nobody types it twice only to learn that a
  // file is in the way.
  if (!force) {
    for (const fs::path& path : {secret_path, keyring_path}) {
      if (auto absent = ensure_absent(path); !absent) return failure(absent.error().message);
    }
  }
  SecretText passphrase;
  if (auto read = passphrase_line(options, password, "Password for the new secret key: ", true, passphrase); !read) {
    return failure(read.error().message);
  }

  TemporaryKeyring keyring;
  if (auto made = keyring.create(); !made) return failure(made.error().message);
  // The arguments after the user id are algorithm, usage and expiry. The password line sets the
  // protection of the new key here and unlocks it for the export below.
  if (auto made = keyring.gpg({"--quick-generate-key", uid, "ed25519", "sign", "never"}, "gpg could not make the key",
                              &passphrase);
      !made) {
    return failure(made.error().message);
  }
  auto fingerprint = keyring.only_secret_key();
  if (!fingerprint) return failure(fingerprint.error().message);
  // gpg needs the password to export a secret key, but not to list it or to export the public
  // half, so those calls go without one.
  auto exported = keyring.gpg({"--armor", "--export-secret-keys", *fingerprint}, "gpg could not export the secret key",
                              &passphrase);
  if (!exported) return failure(exported.error().message);
  SecretText secret;
  take_secret_output(*exported, secret);
  auto public_key = keyring.gpg({"--export", *fingerprint}, "gpg could not export the public key");
  if (!public_key) return failure(public_key.error().message);

  // Without --force the write refuses as well, which covers a file that appeared after
  // ensure_absent looked.
  const auto existing = force ? os::ExistingFile::kReplace : os::ExistingFile::kRefuse;
  if (auto written = os::write_whole_file(secret_path, secret.text(), os::FileAccess::kOwnerOnly, existing); !written) {
    return failure(written.error().message);
  }
  if (auto written = os::write_whole_file(keyring_path, public_key->output, os::FileAccess::kEveryoneReads, existing);
      !written) {
    // A secret key whose public half could not be written is taken away again; it would make the
    // next run without --force stop at ensure_absent.
    std::error_code ignored;
    fs::remove(secret_path, ignored);
    return failure(written.error().message);
  }
  write_out("Key fingerprint: " + *fingerprint + "\n");
  write_out("Secret key file: " + secret_path.string() +
            (options.has("no-password") ? " (not protected by a password)\n" : " (protected by the password)\n"));
  write_out("Public keyring (Signed-By): " + keyring_path.string() + "\n");
  return {};
}

AptStatus write_repository(const ParsedOptions& options, const PasswordInput& password) {
  const auto repository_option = options.value("repository");
  const auto secret_path = options.value("secret-key");
  if (!repository_option) return usage("apt needs --repository DIR");
  if (!secret_path) return usage("apt needs -s SECFILE");
  if (options.operands.empty()) return usage("apt needs at least one FILE.deb");
  if (options.has("no-password") && options.has("password-fd")) {
    return usage("--no-password and --password-fd exclude each other");
  }
  const std::string suite = options.value("suite").value_or(std::string(kDefaultSuite));
  const std::string component = options.value("component").value_or(std::string(kDefaultComponent));
  const std::string keyring_name = options.value("keyring-name").value_or(std::string(kDefaultKeyring));
  // These three become parts of paths under the repository, and suite and component also go into
  // the configuration of apt-ftparchive, so they are held to a narrow set of characters.
  for (const auto& [option, value] :
       {std::pair{"--suite", suite}, std::pair{"--component", component}, std::pair{"--keyring-name", keyring_name}}) {
    if (!is_plain_name(value)) {
      return usage(std::string(option) + " needs a plain name (letters, digits, . _ - +), not " +
                   text::json_quote(value));
    }
  }
  const std::string product = config::build_settings().product_name;
  const std::string origin = options.value("origin").value_or(product);
  const std::string label = options.value("label").value_or(product);
  if (!is_single_line_text(origin) || !is_single_line_text(label) || origin.empty() || label.empty()) {
    return usage("--origin and --label need one line of text");
  }
  for (const std::string& file : options.operands) {
    if (!file.ends_with(".deb")) return usage(text::json_quote(file) + " is not a .deb file");
  }

  // Every package is read before the password is asked for: a wrong file fails the run before anything is written.
  std::vector<IncomingDeb> debs;
  // Stops at the first package that cannot be read, so the steps below see either all of the given
  // packages or none.
  for (const std::string& file : options.operands) {
    auto deb = inspect_deb(file);
    if (!deb) return failure(deb.error().message);
    debs.push_back(std::move(*deb));
  }
  SecretText passphrase;
  // Asked once: a wrong password for an existing key shows in the trial signature below, so there
  // is no need to type it again.
  if (auto read = passphrase_line(options, password, "Password for " + *secret_path + ": ", false, passphrase); !read) {
    return failure(read.error().message);
  }

  TemporaryKeyring keyring;
  if (auto made = keyring.create(); !made) return failure(made.error().message);
  // Importing needs no password in batch mode; the key is stored as it is, still protected.
  if (auto imported = keyring.gpg({"--import", *secret_path}, "gpg could not read the secret key " + *secret_path);
      !imported) {
    return failure(imported.error().message);
  }
  auto fingerprint = keyring.only_secret_key();
  if (!fingerprint) return failure(*secret_path + ": " + fingerprint.error().message);
  // The password is tried before the repository is touched.
  if (auto tried = keyring.gpg({"--local-user", *fingerprint, "--output", "-", "--clearsign", "/dev/null"},
                               "gpg could not sign with " + *secret_path, &passphrase);
      !tried) {
    return failure(tried.error().message);
  }

  const fs::path repository(*repository_option);
  // The first change to the repository. The order from here on matters: the pool feeds the
  // indices, the indices feed Release, and Release is what gets signed.
  if (auto pooled = add_to_pool(repository, component, debs); !pooled) return failure(pooled.error().message);
  if (auto indexed = write_indices(repository, keyring.folder(), suite, component, origin, label); !indexed) {
    return failure(indexed.error().message);
  }
  auto public_key = keyring.gpg({"--export", *fingerprint}, "gpg could not export the public key");
  if (!public_key) return failure(public_key.error().message);
  const fs::path public_keyring = repository / keyring_name;
  // Written before signing, because sign_release checks its signatures with this very file, the
  // one that users will install.
  if (auto written = write_public(public_keyring, public_key->output); !written) {
    return failure(written.error().message);
  }
  if (auto signed_release =
          sign_release(keyring, *fingerprint, repository / "dists" / suite, passphrase, public_keyring);
      !signed_release) {
    return failure(signed_release.error().message);
  }
  // Lists every package given, including those that were in the pool already.
  for (const IncomingDeb& deb : debs) write_out((repository / pool_path(component, deb.fields)).string() + "\n");
  write_out((repository / "dists" / suite / "InRelease").string() + "\n");
  write_out("Public keyring (Signed-By): " + public_keyring.string() + "\n");
  write_out("Signed by: " + *fingerprint + "\n");
  return {};
}

Result<DebFields> read_deb_fields(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  // Takes one line per round; the last may lack its line feed, since find then returns npos and
  // the rest of the text is the line.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Splits at the first colon followed by a space, so an epoch stays in the value: "Version:
    // 1:2.3-1" gives "1:2.3-1". A continuation line or a blank one does not yield a known name and
    // is refused.
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return fail("its control fields cannot be read");
    const std::string name(line.substr(0, colon));
    if (name != "Package" && name != "Version" && name != "Architecture") {
      return fail("its control fields cannot be read");
    }
    // emplace leaves an existing entry alone and returns false, which is how a repeated field is
    // noticed.
    if (!fields.emplace(name, line.substr(colon + 2)).second) return fail("its control field " + name + " is twice");
  }
  DebFields read;
  for (auto [name, into] : {std::pair{"Package", &read.package}, std::pair{"Version", &read.version},
                            std::pair{"Architecture", &read.architecture}}) {
    const auto found = fields.find(name);
    // Empty input ends here as well, with the message that it has no Package field.
    if (found == fields.end()) return fail(std::string("it has no ") + name + " field");
    *into = found->second;
  }
  // These checks are what allows pool_path to join the values into a path without looking at them
  // again.
  if (!is_package_name(read.package)) return fail("its package name " + text::json_quote(read.package) + " is not one");
  if (!is_version(read.version)) return fail("its version " + text::json_quote(read.version) + " is not one");
  if (!is_architecture(read.architecture)) {
    return fail("its architecture " + text::json_quote(read.architecture) + " is not one");
  }
  return read;
}

// Expects fields that passed read_deb_fields. For component "main", package "libfoo", version
// "1:2.3-1" and "amd64" it gives "pool/main/libf/libfoo/libfoo_2.3-1_amd64.deb".
std::string pool_path(std::string_view component, const DebFields& fields) {
  const std::string& name = fields.package;
  // Library packages are spread over four-letter folders, as one folder "l" would hold too many:
  // "libfoo" goes to "libf", "lintian" to "l". A package named just "lib" has no fourth letter and
  // goes to "l".
  const std::string prefix = name.starts_with("lib") && name.size() > 3 ? name.substr(0, 4) : name.substr(0, 1);
  const std::size_t colon = fields.version.find(':');
  // The epoch is dropped, so "1:2.3-1" and "2.3-1" share one file name; add_to_pool then refuses
  // the second if its bytes differ.
  const std::string version = colon == std::string::npos ? fields.version : fields.version.substr(colon + 1);
  return "pool/" + std::string(component) + "/" + prefix + "/" + name + "/" + name + "_" + version + "_" +
         fields.architecture + ".deb";
}

// A name that can stand as a single path part. Slashes are not allowed, a leading dot rules out
// "." and "..", and a leading hyphen could be taken for an option.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name[0] != '.' && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  });
}

Result<std::string> secret_key_fingerprint(std::string_view colons) {
  std::vector<std::string> fingerprints;
  // True between a primary secret key's "sec" line and the first "fpr" line after it. Subkeys have
  // "fpr" lines too, which must not count: "sec, fpr, ssb, fpr" gives one fingerprint, the first.
  bool after_primary = false;
  while (!colons.empty()) {
    const std::size_t end = colons.find('\n');
    const std::string_view line = colons.substr(0, end);
    colons.remove_prefix(end == std::string_view::npos ? colons.size() : end + 1);
    if (line.starts_with("sec:")) {
      after_primary = true;
    } else if (line.starts_with("fpr:") && after_primary) {
      // fpr:::::::::FINGERPRINT: -- the tenth field.
      std::string_view rest = line;
      // Drops nine fields with their colons, which leaves the tenth at the front. When no colon is
      // left, find returns npos, npos + 1 wraps to 0, and nothing is removed, so a short line does
      // no harm.
      for (int field = 0; field < 9; ++field) rest.remove_prefix(std::min(rest.size(), rest.find(':') + 1));
      const std::string_view fingerprint = rest.substr(0, rest.find(':'));
      const bool hex = !fingerprint.empty() && std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
      });
      // Only digits and the capitals A to F are accepted, as the value is later handed to gpg as
      // the key's name.
      if (!hex) return fail("gpg named the key's fingerprint in a form not known here");
      fingerprints.emplace_back(fingerprint);
      after_primary = false;
    } else if (line.starts_with("ssb:") || line.starts_with("pub:")) {
      after_primary = false;
    }
  }
  // Covers no key as well as several: signing with one picked from many could use a key that the
  // published keyring is not meant to hold.
  if (fingerprints.size() != 1) {
    return fail("the file must hold exactly one secret key, not " + std::to_string(fingerprints.size()));
  }
  return fingerprints.front();
}

}  // namespace ervo::release::apt
