/*
 * Turns a command line into one run of a release command and an exit status. run_release_tool
 * initialises libsodium, then run() looks the first argument up in the table of commands(), parses
 * the rest by that entry's option rules and calls its function. A command returns nothing on
 * success or a CommandError: usage() builds the one for a wrong command line, failure() the one
 * for work that went wrong. Output is queued on stdout through write_out, and run() flushes it
 * after a successful command to learn whether it was really written. Passwords and public keys
 * come in through shared helpers, so that the commands treat --password-fd, -P and -p alike.
 */
#include "release/commands.hpp"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/text.hpp"
#include "os/password_input.hpp"
#include "os/whole_file.hpp"
#include "release/apt_repository.hpp"
#include "release/authenticode.hpp"
#include "release/base64_encode.hpp"
#include "release/command_line.hpp"
#include "release/delta_file.hpp"
#include "release/files.hpp"
#include "release/key_files.hpp"
#include "release/release_manifest.hpp"
#include "release/signing.hpp"
#include "update/check/check.hpp"
#include "update/check/rollout.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::release {
namespace {

namespace fs = std::filesystem;

// Bounds what is read from a public-key or signature file at 65536 bytes, so that a wrong path to
// something huge is not loaded whole.
constexpr std::uintmax_t kMaxKeyOrSignatureBytes = 64 * 1024;
// Both defaults are relative paths, so keygen without -p and -s writes into the current directory.
constexpr const char* kDefaultPublicKey = "ervo-release.pub";
constexpr const char* kDefaultSecretKey = "ervo-release.key";

constexpr std::string_view kMainHelp =
    "Usage: ervo-release COMMAND [OPTIONS]\n"
    "\n"
    "Makes the maker's minisign keys, signs release artifacts and writes the release manifest that ERVO Studio\n"
    "installs updates from.\n"
    "\n"
    "Commands:\n"
    "  keygen        make a key pair\n"
    "  sign          sign release artifacts (FILE.sig beside each)\n"
    "  manifest      write the release manifest (latest.json) to standard output\n"
    "  verify        check a signature as the shell does\n"
    "  delta         make the patch that rebuilds a release's artifact from an earlier one\n"
    "  apt-keygen    make the OpenPGP key that signs the APT repository\n"
    "  apt           write the signed APT repository of the Debian packages\n"
    "  authenticode  sign Windows programs and packages with the maker's code-signing certificate\n"
    "\n"
    "'ervo-release COMMAND --help' describes a command. Exit status: 0 ok, 1 failure, 2 wrong usage.\n";

constexpr std::string_view kKeygenHelp =
    "Usage: ervo-release keygen [-p PUBFILE] [-s SECFILE] [--no-password | --password-fd N] [--force]\n"
    "\n"
    "Makes a minisign key pair: the public-key file PUBFILE (default ervo-release.pub) and the secret-key file\n"
    "SECFILE (default ervo-release.key, mode 0600), protected by a password read from the terminal.\n"
    "Prints the key id and the shell's build setting ERVO_UPDATER_PUBKEY.\n"
    "\n"
    "  -p, --public-key PUBFILE   where to write the public key\n"
    "  -s, --secret-key SECFILE   where to write the secret key\n"
    "      --no-password          store the secret key without a password\n"
    "      --password-fd N        read the password (one line) from file descriptor N instead of the terminal\n"
    "      --force                replace existing key files\n";

constexpr std::string_view kSignHelp =
    "Usage: ervo-release sign -s SECFILE --version V [--legacy] [--password-fd N] FILE...\n"
    "\n"
    "Signs each FILE for release version V and writes FILE.sig beside it. The trusted comment reads\n"
    "timestamp:T<TAB>file:NAME<TAB>version:V, which the shell checks against the version it is offered.\n"
    "A FILE larger than the shell downloads (ERVO_UPDATER_MAX_ARTIFACT_BYTES) fails the run before anything is\n"
    "written.\n"
    "\n"
    "  -s, --secret-key SECFILE   the secret-key file\n"
    "      --version V            the release version (SemVer, a leading v allowed)\n"
    "      --legacy               sign the bytes themselves (\"Ed\") instead of their BLAKE2b-512 hash (\"ED\")\n"
    "      --password-fd N        read the password (one line) from file descriptor N instead of the terminal\n";

constexpr std::string_view kManifestHelp =
    "Usage: ervo-release manifest --version V --notes-file F [--pub-date RFC3339] [--rollout PERCENT]\n"
    "                             (-P PUBKEY | -p PUBFILE) --platform KEY=URL,SIGFILE...\n"
    "                             [--delta KEY=FROM,URL,SIGFILE...] > latest.json\n"
    "\n"
    "Writes the release manifest to standard output, after checking it with the shell's own reader: each\n"
    "platform key must be one the shell asks for (TARGET-ARCH or TARGET-ARCH-INSTALLER, e.g. windows-x86_64-nsis,\n"
    "windows-x86_64), each URL must parse, and each signature must pass the shell's check for version V and the\n"
    "given public key on the artifact beside it (SIGFILE without its .sig or .minisig ending), which must be no\n"
    "larger than the shell downloads (ERVO_UPDATER_MAX_ARTIFACT_BYTES).\n"
    "\n"
    "      --version V            the release version\n"
    "      --notes-file F         the release notes (UTF-8 text)\n"
    "      --pub-date RFC3339     the publication time (default: now, in UTC)\n"
    "      --rollout PERCENT      offer the release to PERCENT of the installations only (0 to 100; 0 halts it\n"
    "                             for every installation that does not have it yet; default: all)\n"
    "      --platform KEY=URL,SIGFILE   one platform entry (repeat for more; split at the last comma)\n"
    "      --delta KEY=FROM,URL,SIGFILE   a patch (ervo-release delta) in the entry KEY that rebuilds its\n"
    "                             artifact from that of version FROM (repeat for more; split at the first and\n"
    "                             the last comma); SIGFILE signs the patch for version V, checked on the patch\n"
    "                             beside it\n"
    "  -P, --pubkey PUBKEY        the public key: the ERVO_UPDATER_PUBKEY value or a public-key line\n"
    "  -p, --public-key PUBFILE   the public key, as a public-key file\n";

constexpr std::string_view kVerifyHelp =
    "Usage: ervo-release verify (-P PUBKEY | -p PUBFILE) [--version V] FILE [SIGFILE]\n"
    "\n"
    "Checks SIGFILE (default FILE.sig) on FILE with the shell's verifier and prints the trusted comment. With\n"
    "--version, the signature must name that version, as the shell requires of an offered update.\n"
    "\n"
    "  -P, --pubkey PUBKEY        the public key: the ERVO_UPDATER_PUBKEY value or a public-key line\n"
    "  -p, --public-key PUBFILE   the public key, as a public-key file\n"
    "      --version V            the version the signature must name\n";

constexpr std::string_view kDeltaHelp =
    "Usage: ervo-release delta --from OLD --to NEW -o PATCH [--force]\n"
    "\n"
    "Makes the patch that rebuilds the artifact NEW from the artifact OLD of an earlier release (a zstd frame with\n"
    "OLD as its reference prefix, level 19), checks that the shell's own code rebuilds NEW from it byte for byte,\n"
    "and only then writes it to PATCH. Prints the sizes and the patch's share of NEW. OLD may be no larger than the\n"
    "16 MiB a shell keeps as the base of a delta update. Sign PATCH with 'ervo-release sign --version V' for the\n"
    "new release and list it with 'ervo-release manifest --delta'.\n"
    "\n"
    "      --from OLD             the earlier release's artifact (what the shell of that version kept)\n"
    "      --to NEW               the new release's artifact\n"
    "  -o, --output PATCH         where to write the patch\n"
    "      --force                replace an existing PATCH\n";

constexpr std::string_view kAuthenticodeHelp =
    "Usage: ervo-release authenticode (--pkcs12 FILE | --key KEY --certs CHAIN) [--password-file F]\n"
    "                                 [--timestamp URL] FILE...\n"
    "\n"
    "Signs each FILE (a Windows program, DLL or MSI package) in place with the maker's Authenticode certificate,\n"
    "through osslsigncode (SHA-256), so that Windows names the maker as its publisher.\n"
    "\n"
    "      --pkcs12 FILE          the certificate, its chain and its key as a PKCS#12 file\n"
    "      --key KEY              the key in PEM (with --certs)\n"
    "      --certs CHAIN          the signing certificate and its chain in PEM, signing certificate first\n"
    "      --password-file F      the password of the PKCS#12 file or of the key (its first line)\n"
    "      --timestamp URL        an RFC 3161 timestamp server, so that the signature outlives the certificate\n";

// A failure of the command (exit 1) or a wrong use of it (exit 2).
struct CommandError {
  // kExitUsage or kExitFailure; run() returns it unchanged and also chooses the wording of the
  // message by it.
  int status;
  std::string message;
};
using CommandStatus = std::expected<void, CommandError>;

// Returning std::unexpected rather than CommandError lets a command write `return usage(...)` and
// have it convert to CommandStatus.
std::unexpected<CommandError> usage(std::string message) {
  return std::unexpected(CommandError{kExitUsage, std::move(message)});
}
std::unexpected<CommandError> failure(std::string message) {
  return std::unexpected(CommandError{kExitFailure, std::move(message)});
}
// Lets an Error from a library call be passed on as exit status 1 without unpacking it at the call
// site.
std::unexpected<CommandError> failure(const Error& error) { return failure(error.message); }

// The result of fwrite is not looked at here: stdio remembers a failed write in the stream, and
// run() asks for it once the command is done.
void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Whether printable() leaves a tab as it is or turns it into \x09.
enum class Tabs { kKeep, kEscape };

// Text from outside (a trusted comment, a file name) shown on a terminal: control characters become \xNN, so that a
// signature cannot move the cursor or recolour the screen; tabs stay where they separate trusted-comment fields.
std::string printable(std::string_view bytes, Tabs tabs = Tabs::kEscape) {
  // The text goes through utf8_lossy first, so the loop below can go byte by byte: the bytes of a
  // multi-byte UTF-8 character are 0x80 or above and pass through unchanged.
  const std::string text = text::utf8_lossy(bytes);
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Escapes 0x00 to 0x1F and 0x7F. An escape character, 0x1B, has the high digit 1 and the low
    // digit 0xB and is shown as the four characters \x1b. A newline becomes \x0a, which also keeps
    // a hostile or odd name on one line.
    if ((byte < 0x20 && !(byte == '\t' && tabs == Tabs::kKeep)) || byte == 0x7F) {
      static constexpr char kDigits[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(kDigits[byte >> 4]);
      shown.push_back(kDigits[byte & 0x0F]);
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

// Has three outcomes that callers must tell apart: an error for a malformed number, an empty
// optional when the option is absent (read from the terminal), and a descriptor. Hence the double
// unwrapping, `*descriptor` for the optional and `**` for the number.
Result<std::optional<int>> password_descriptor(const ParsedOptions& options) {
  const auto value = options.value("password-fd");
  if (!value) return std::optional<int>();
  int descriptor = -1;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), descriptor);
  // from_chars stops at the first character that does not fit, so the end must be compared too:
  // "3x" parses as 3 but stops before the x and is refused. "-1" parses completely and fails on
  // the sign; a number too large for int fails through `error`.
  if (error != std::errc() || end != value->data() + value->size() || descriptor < 0) {
    return fail("--password-fd needs a file descriptor number, not " + text::json_quote(*value));
  }
  return std::optional<int>(descriptor);
}

// The prompt is used for the terminal only. Both readers fill the SecretText's own storage, so no
// second string with the password is made here.
Status read_password(const std::optional<int>& descriptor, std::string_view prompt, SecretText& password) {
  if (descriptor) return os::read_password_from_descriptor(*descriptor, password.storage());
  return os::read_password_from_terminal(prompt, password.storage());
}

// The public key from -P or -p, exactly one of them, in ERVO_UPDATER_PUBKEY form.
Result<std::string> public_key_option(const ParsedOptions& options, bool& usage_error) {
  usage_error = false;
  const auto value = options.value("pubkey");
  const auto file = options.value("public-key");
  if (value.has_value() == file.has_value()) {
    usage_error = true;
    return fail("give the public key with either -P PUBKEY or -p PUBFILE");
  }
  if (value) return pubkey_setting_from_argument(*value);
  auto text = read_text_file(*file, kMaxKeyOrSignatureBytes);
  if (!text) return std::unexpected(text.error());
  auto setting = pubkey_setting_from_file_text(*text);
  // The parser sees only the text, so the file's name is added here.
  if (!setting) return fail(*file + ": " + setting.error().message);
  return setting;
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- keygen ---------------------------------------------------------------------------------------------------

CommandStatus keygen(const ParsedOptions& options) {
  // keygen() works in this order: options, clash with existing files, password, key pair, secret
  // file, public file. The checks that can fail cheaply come before the user has to type a
  // password, and nothing is written until the key text is complete.
  if (!options.operands.empty()) return usage("keygen takes no file operands");
  if (options.has("no-password") && options.has("password-fd")) {
    return usage("--no-password and --password-fd exclude each other");
  }
  auto descriptor = password_descriptor(options);
  if (!descriptor) return usage(descriptor.error().message);
  const fs::path public_path = options.value("public-key").value_or(kDefaultPublicKey);
  const fs::path secret_path = options.value("secret-key").value_or(kDefaultSecretKey);
  // Compares the paths as text after making them absolute and removing "." and "..", which works
  // before either file exists: `k.pub` and `./k.pub` count as the same. Without this, the second
  // write would meet the file that the first one made, and with --force would overwrite the secret
  // key.
  if (fs::absolute(public_path).lexically_normal() == fs::absolute(secret_path).lexically_normal()) {
    return usage("the public and the secret key cannot be the same file");
  }
  const bool force = options.has("force");
  if (!force) {
    // Checked before the password is asked for; the writes below check again, atomically.
    for (const fs::path& path : {secret_path, public_path}) {
      std::error_code error;
      // symlink_status does not follow links, so a dangling symbolic link counts as an existing
      // file. So does a path whose status cannot be determined, since its type is then something
      // other than not_found.
      if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
        return failure(path.string() + " already exists; use --force to replace it");
      }
    }
  }

  SecretText password;
  const bool protect = !options.has("no-password");
  if (protect) {
    if (auto read = read_password(*descriptor, "Password for the new secret key: ", password); !read) {
      return failure(read.error());
    }
    if (password.empty()) return failure("an empty password is refused; use --no-password for a key without one");
    // The second entry catches a typing mistake that would lock the key for good. It is asked for
    // at the terminal only, as the password from a descriptor is a single line that was not typed
    // blind here.
    if (!*descriptor) {
      SecretText again;
      if (auto read = read_password(std::nullopt, "The same password again: ", again); !read) {
        return failure(read.error());
      }
      // The sizes are compared first because sodium_memcmp reads the same number of bytes from
      // both buffers; with "abcd" and "ab" it would read past the second. The comparison itself
      // takes a time that does not depend on where the passwords differ.
      if (password.text().size() != again.text().size() ||
          sodium_memcmp(password.text().data(), again.text().data(), password.text().size()) != 0) {
        return failure("the two passwords differ");
      }
    }
  }

  const SecretKey key = generate_key_pair();
  // A null password pointer asks for an unprotected key file. The text is held in a secret type
  // and handed to the write below without an intermediate string.
  auto secret_text = secret_key_file_text(key, protect ? &password : nullptr);
  if (!secret_text) return failure(secret_text.error());
  // Without --force the writes themselves refuse an existing file, which covers one that appeared
  // while the password was being typed.
  const auto existing = force ? os::ExistingFile::kReplace : os::ExistingFile::kRefuse;
  if (auto written = os::write_whole_file(secret_path, secret_text->text(), os::FileAccess::kOwnerOnly, existing);
      !written) {
    return failure(written.error());
  }
  // Derived from the secret key just written, so the two files and the printed setting belong
  // together.
  const MinisignPublicKey public_key = key.public_key();
  if (auto written =
          os::write_whole_file(public_path, public_key_file_text(public_key), os::FileAccess::kEveryoneReads, existing);
      !written) {
    // A secret key without its public key is of no use, and one that nobody knows about is a risk.
    std::error_code ignored;
    fs::remove(secret_path, ignored);
    return failure(written.error());
  }
  // Printed only after both files are in place, so the key id and setting never describe a pair
  // that was not stored.
  write_out("Key id: " + key_id_hex(public_key.key_id) + "\n");
  write_out("Public key file: " + public_path.string() + "\n");
  write_out(std::string("Secret key file: ") + secret_path.string() +
            (protect ? " (protected by the password)\n" : " (not protected by a password)\n"));
  write_out("ERVO_UPDATER_PUBKEY=" + pubkey_setting(public_key) + "\n");
  return {};
}

// --- sign -----------------------------------------------------------------------------------------------------

CommandStatus sign(const ParsedOptions& options) {
  // sign() goes through the files twice: first to build the trusted comments and check the sizes,
  // then to sign. Between the two it opens the secret key, so a bad file name or version is
  // reported without asking for a password.
  const auto secret_path = options.value("secret-key");
  const auto version = options.value("version");
  if (!secret_path) return usage("sign needs -s SECFILE");
  if (!version) return usage("sign needs --version V");
  if (options.operands.empty()) return usage("sign needs at least one FILE");
  auto descriptor = password_descriptor(options);
  if (!descriptor) return usage(descriptor.error().message);
  const SignatureKind kind = options.has("legacy") ? SignatureKind::kLegacy : SignatureKind::kPrehashed;

  // Every file's trusted comment and size are checked before anything is signed, so that a bad name or an artifact
  // the shell would refuse to download fails the whole run.
  const std::uint64_t timestamp = static_cast<std::uint64_t>(now_unix_seconds());
  // Runs parallel to the operands: comments[i] belongs to options.operands[i] in the signing loop.
  std::vector<std::string> comments;
  for (const std::string& file : options.operands) {
    // Just the last part of the path goes into the comment: for `out/win/setup.exe` the signed
    // name is `setup.exe`, so the directory layout of the build machine does not end up in the
    // signature.
    auto comment = release_trusted_comment(timestamp, fs::path(file).filename().string(), *version);
    if (!comment) return failure(file + ": " + comment.error().message);
    if (auto fits = check_artifact_size(file); !fits) return failure(fits.error());
    comments.push_back(std::move(*comment));
  }

  SecretText key_text;
  if (auto read = read_secret_file(*secret_path, key_text); !read) return failure(read.error());
  // The password is handed over as a callback, so that a prompt appears only if the key reader
  // calls for one. The lambda borrows `descriptor` and `secret_path`, which both outlive this
  // call.
  auto key = read_secret_key_file(key_text.text(), [&](SecretText& password) -> Status {
    return read_password(*descriptor, "Password for " + *secret_path + ": ", password);
  });
  if (!key) return failure(*secret_path + ": " + key.error().message);
  // The public half comes from the secret key itself, so the check after signing needs no
  // public-key file.
  const std::string pubkey = pubkey_setting(key->public_key());

  for (std::size_t i = 0; i < options.operands.size(); ++i) {
    const std::string& file = options.operands[i];
    // Read inside the loop, so one artifact at a time is in memory. An artifact that has become
    // unreadable since the first pass ends the run here; signatures written for earlier operands
    // stay on disk.
    auto artifact = read_artifact(file);
    if (!artifact) return failure(artifact.error());
    const std::string signature = signature_file_text(*key, *artifact, comments[i], kind);
    // What is written must be what the shell accepts for this version.
    if (auto verified = update::verify_artifact(pubkey, encode_base64(signature), *artifact, *version, true);
        !verified) {
      return failure(file + ": the new signature does not pass the shell's check: " + verified.error().message);
    }
    const std::string signature_path = file + ".sig";
    // An older .sig is replaced without --force, so a file can be signed again for another
    // version.
    if (auto written =
            os::write_whole_file(signature_path, signature, os::FileAccess::kEveryoneReads, os::ExistingFile::kReplace);
        !written) {
      return failure(written.error());
    }
    write_out(signature_path + "\n");
  }
  return {};
}

// --- manifest -------------------------------------------------------------------------------------------------

// "KEY=URL,SIGFILE" (its form already checked): the key ends at the first "=", the signature file starts after the
// last ",".
using LoadedArtifacts = std::map<fs::path, std::shared_ptr<const std::vector<std::uint8_t>>>;

// A signature file and the file it signs, beside it (the signature file's name without .sig or .minisig); `what`
// names them in messages ("platform `KEY`").
struct SignedFile {
  std::string signature_file_text;
  std::shared_ptr<const std::vector<std::uint8_t>> signed_bytes;
};

// Loads a signature file and the artifact it belongs to. `loaded` is shared by the calls of one
// manifest run: an installer listed under two platform keys is read once, and both entries point
// to the same bytes.
Result<SignedFile> signed_file(const std::string& what, const fs::path& signature_path, LoadedArtifacts& loaded) {
  fs::path artifact_path;
  // At most one ending can match, as ".minisig" has an "i" and not a dot before its "sig".
  // `a.exe.sig` and `a.exe.minisig` both lead to `a.exe`.
  for (const std::string_view ending : {".sig", ".minisig"}) {
    if (signature_path.string().ends_with(ending)) {
      artifact_path = signature_path.string().substr(0, signature_path.string().size() - ending.size());
    }
  }
  // Refuses a name without either ending, and one that is nothing but the ending: ".sig" leaves an
  // empty path and "dir/.sig" leaves "dir/", which has no file name.
  if (artifact_path.empty() || !artifact_path.has_filename()) {
    return fail(what + ": the signature file " + signature_path.string() +
                " must be named after its artifact with .sig or .minisig added");
  }
  auto signature = read_text_file(signature_path, kMaxKeyOrSignatureBytes);
  if (!signature) return fail(what + ": " + signature.error().message);
  SignedFile file{.signature_file_text = std::move(*signature), .signed_bytes = nullptr};
  std::error_code ignored;
  // The canonical path is the cache key, so different spellings of one file and links to it meet
  // in the same entry. If it cannot be worked out, the path comes back empty; such an artifact is
  // read but neither looked up nor stored, since unrelated files would otherwise share the empty
  // key.
  const fs::path same_file = fs::weakly_canonical(artifact_path, ignored);
  if (const auto found = loaded.find(same_file); found != loaded.end() && !same_file.empty()) {
    file.signed_bytes = found->second;
    return file;
  }
  auto artifact = read_artifact(artifact_path);
  if (!artifact) {
    return fail(what + ": the signed artifact is needed to check the signature: " + artifact.error().message);
  }
  // Shared and const, because the cache and several manifest entries may hold the same bytes at
  // once and none of them may change them for the others.
  file.signed_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*artifact));
  if (!same_file.empty()) loaded.emplace(same_file, file.signed_bytes);
  return file;
}

// Relies on manifest() having checked that "=" exists and that the last comma follows it;
// otherwise the lengths below would wrap around. For `k=u,1,s.sig`, equals is 1 and comma is 5:
// the URL is the 5 - 1 - 1 = 3 characters `u,1`, and the signature file is `s.sig`. Splitting at
// the last comma is what allows commas in a URL, but it rules them out in the signature file's
// path.
Result<PlatformRelease> platform_option(const std::string& value, LoadedArtifacts& loaded) {
  const std::size_t equals = value.find('=');
  const std::size_t comma = value.rfind(',');
  PlatformRelease platform;
  platform.key = value.substr(0, equals);
  // A misspelt key is named before any file is read.
  if (auto known = check_platform_key(platform.key); !known) return std::unexpected(known.error());
  platform.url = value.substr(equals + 1, comma - equals - 1);
  auto file = signed_file("platform `" + platform.key + "`", value.substr(comma + 1), loaded);
  if (!file) return std::unexpected(file.error());
  platform.signature_file_text = std::move(file->signature_file_text);
  platform.artifact = std::move(file->signed_bytes);
  return platform;
}

// "KEY=FROM,URL,SIGFILE" (its form already checked): the key ends at the first "=", FROM at the first "," after it,
// and the signature file starts after the last ",".
struct DeltaOption {
  std::string key;
  DeltaRelease delta;
};

// Relies on manifest() having found a "=" and two different commas after it. For `k=1.0,u,s.sig`
// they are at 1, 5 and 7: FROM is the 5 - 1 - 1 = 3 characters `1.0`, the URL the 7 - 5 - 1 = 1
// character `u`, and the rest from 8 is the signature file. Commas between the first and the last
// belong to the URL.
Result<DeltaOption> delta_option(const std::string& value, LoadedArtifacts& loaded) {
  const std::size_t equals = value.find('=');
  const std::size_t first_comma = value.find(',', equals);
  const std::size_t last_comma = value.rfind(',');
  DeltaOption option;
  option.key = value.substr(0, equals);
  option.delta.from = value.substr(equals + 1, first_comma - equals - 1);
  option.delta.url = value.substr(first_comma + 1, last_comma - first_comma - 1);
  // The description carries the FROM version, since one platform may have several deltas and the
  // key alone would not tell which one failed.
  auto file = signed_file("platform `" + option.key + "`, delta from " + text::json_quote(option.delta.from),
                          value.substr(last_comma + 1), loaded);
  if (!file) return std::unexpected(file.error());
  option.delta.signature_file_text = std::move(file->signature_file_text);
  option.delta.patch = std::move(file->signed_bytes);
  return option;
}

// A whole number from 0 to 100 in plain decimal digits ("050" too); nothing for anything else.
std::optional<int> rollout_percent_option(const std::string& text) {
  // Three digits are at most 999, so from_chars below cannot overflow and its result needs no
  // check. Signs, spaces and decimal points are refused here, before it could stop halfway through
  // the text.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  // "100" passes, "101" to "999" do not.
  if (value > update::kFullRollout) return std::nullopt;
  return value;
}

// Checks the form of the options first, then reads the key, the notes and the artifacts, and
// builds the text last. Nothing goes to standard output before build_manifest has succeeded, so a
// failed run writes no partial JSON into a redirected file.
CommandStatus manifest(const ParsedOptions& options) {
  const auto version = options.value("version");
  const auto notes_file = options.value("notes-file");
  if (!version) return usage("manifest needs --version V");
  if (!notes_file) return usage("manifest needs --notes-file F");
  if (!options.has("platform")) return usage("manifest needs at least one --platform KEY=URL,SIGFILE");
  if (!options.operands.empty()) return usage("manifest takes no file operands; its output is standard output");
  // Gathered so that a --delta can be matched to its --platform wherever the two stand on the
  // command line.
  std::set<std::string> platform_keys;
  for (const std::string& value : options.all("platform")) {
    const std::size_t equals = value.find('=');
    // The comma is tested for absence separately: npos is the largest value and would pass as
    // "after the equals sign". `a,b=c` has its only comma at 1, before the "=" at 3, and is
    // refused.
    if (equals == std::string::npos || value.rfind(',') == std::string::npos || value.rfind(',') < equals) {
      return usage("--platform needs KEY=URL,SIGFILE, not " + text::json_quote(value));
    }
    platform_keys.insert(value.substr(0, equals));
  }
  for (const std::string& value : options.all("delta")) {
    const std::size_t equals = value.find('=');
    // The search starts at the "=", so a comma inside the key does not count. With no "=" there is
    // nothing to start from and the value is refused like one without a comma.
    const std::size_t first_comma = equals == std::string::npos ? std::string::npos : value.find(',', equals);
    // When the last comma is also the first one, a part is missing: `k=1.0,s.sig` has FROM and a
    // file but no URL.
    if (first_comma == std::string::npos || value.rfind(',') == first_comma) {
      return usage("--delta needs KEY=FROM,URL,SIGFILE, not " + text::json_quote(value));
    }
    if (!platform_keys.contains(value.substr(0, equals))) {
      return usage("--delta names the platform `" + value.substr(0, equals) + "`, which no --platform gives");
    }
  }
  bool usage_error = false;
  auto pubkey = public_key_option(options, usage_error);
  // The flag decides between exit status 2 for a wrong combination of options and 1 for a key that
  // cannot be used.
  if (!pubkey) return usage_error ? usage(pubkey.error().message) : failure(pubkey.error());

  // Stays empty without --rollout, which is not the same as 0: the manifest input then carries no
  // percentage, while 0 halts the release.
  std::optional<int> rollout;
  if (const auto percent = options.value("rollout")) {
    rollout = rollout_percent_option(*percent);
    if (!rollout) return usage("--rollout needs a whole number from 0 to 100, not " + text::json_quote(*percent));
  }

  ManifestInput input;
  input.version = *version;
  input.rollout_percent = rollout;
  // Empty without --pub-date; the current time is passed to build_manifest separately.
  input.pub_date = options.value("pub-date");
  input.pubkey_setting = std::move(*pubkey);
  // Notes beyond the manifest limit could never be part of a manifest the shell reads.
  auto notes = read_text_file(*notes_file, update::max_manifest_bytes());
  if (!notes) return failure(notes.error());
  input.notes = std::move(*notes);
  // Lives through both loops, so platforms and deltas share it. The distinct artifacts of the
  // manifest are in memory together until the command ends.
  LoadedArtifacts loaded;
  for (const std::string& value : options.all("platform")) {
    auto platform = platform_option(value, loaded);
    if (!platform) return failure(platform.error());
    input.platforms.push_back(std::move(*platform));
  }
  for (const std::string& value : options.all("delta")) {
    auto delta = delta_option(value, loaded);
    if (!delta) return failure(delta.error());
    // Platforms are complete by now, so the delta can be attached by key; the checks above made
    // sure that one matches. It is copied rather than moved because the loop goes on to the
    // remaining platforms, and the copy shares the patch bytes.
    for (PlatformRelease& platform : input.platforms) {
      if (platform.key == delta->key) platform.deltas.push_back(delta->delta);
    }
  }
  auto text = build_manifest(input, now_unix_seconds());
  if (!text) return failure(text.error());
  write_out(*text);
  return {};
}

// --- verify ---------------------------------------------------------------------------------------------------

CommandStatus verify(const ParsedOptions& options) {
  if (options.operands.empty() || options.operands.size() > 2) return usage("verify needs FILE [SIGFILE]");
  bool usage_error = false;
  auto pubkey = public_key_option(options, usage_error);
  if (!pubkey) return usage_error ? usage(pubkey.error().message) : failure(pubkey.error());
  const std::string& file = options.operands[0];
  // The default follows the name that sign() writes, FILE.sig; a .minisig file has to be named as
  // the second operand.
  const std::string signature_path = options.operands.size() == 2 ? options.operands[1] : file + ".sig";
  auto signature_text = read_text_file(signature_path, kMaxKeyOrSignatureBytes);
  if (!signature_text) return failure(signature_text.error());
  auto artifact = read_artifact(file);
  if (!artifact) return failure(artifact.error());

  // The verifier takes the signature file in Base64, so its whole text is encoded here, as sign()
  // does for its own check.
  const std::string signature = encode_base64(*signature_text);
  const auto required_version = options.value("version");
  // Without --version any signed version passes: the one the signature names is offered back to the check.
  std::string offered;
  if (required_version) {
    offered = *required_version;
  } else if (auto decoded = update::decode_signature(signature)) {
    constexpr std::string_view kVersionField = "version:";
    std::string_view comment = decoded->trusted_comment;
    // Walks the tab-separated fields and stops at the first that starts with "version:". With
    // fields of 11 and 6 characters before it, the loop drops 12 and then 7, each field with its
    // tab, and takes what follows the colon.
    while (!comment.empty()) {
      const std::string_view field = comment.substr(0, comment.find('\t'));
      if (field.starts_with(kVersionField)) {
        offered = std::string(field.substr(kVersionField.size()));
        break;
      }
      // The last field has no tab after it, so size + 1 would go one past the end; remove_prefix
      // must not be given more than is left.
      comment.remove_prefix(std::min(comment.size(), field.size() + 1));
    }
  }
  // The last argument is true only with --version: then the signature has to name a version, and
  // it has to be the required one.
  if (auto verified = update::verify_artifact(*pubkey, signature, *artifact, offered, required_version.has_value());
      !verified) {
    return failure(verified.error());
  }
  auto decoded = update::decode_signature(signature);
  write_out("Signature verified: " + printable(file) + "\n");
  // Tabs are kept because they separate the comment's fields; in the file name above they are
  // escaped like other control characters.
  write_out("Trusted comment: " + printable(decoded ? decoded->trusted_comment : std::string(), Tabs::kKeep) + "\n");
  return {};
}

// --- delta ----------------------------------------------------------------------------------------------------

std::string percent_text(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", share * 100);
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Checks the options and reports the figures; write_delta does the work and the comparison and
// gives back sizes and times.
CommandStatus delta(const ParsedOptions& options) {
  const auto from = options.value("from");
  const auto to = options.value("to");
  const auto output = options.value("output");
  if (!from) return usage("delta needs --from OLD");
  if (!to) return usage("delta needs --to NEW");
  if (!output) return usage("delta needs -o PATCH");
  if (!options.operands.empty()) return usage("delta takes no file operands");
  auto written = write_delta(*from, *to, *output, options.has("force"));
  if (!written) return failure(written.error());
  // An empty NEW has no meaningful share, and 0 avoids dividing by zero. A patch of 250 bytes for
  // an artifact of 1000 gives 0.25, shown as 25.00 %.
  const double share =
      written->to_bytes == 0 ? 0 : static_cast<double>(written->patch_bytes) / static_cast<double>(written->to_bytes);
  write_out(*output + ": " + std::to_string(written->patch_bytes) + " bytes, " + percent_text(share) + " of " + *to +
            " (" + std::to_string(written->to_bytes) + " bytes), from " + *from + " (" +
            std::to_string(written->from_bytes) + " bytes); made in " + seconds_text(written->make_seconds) +
            ", rebuilt and compared in " + seconds_text(written->check_seconds) + "\n");
  return {};
}

// --- apt-keygen, apt (release/apt_repository.cpp) -------------------------------------------------------------

CommandStatus run_apt_command(const ParsedOptions& options,
                              apt::AptStatus (*command)(const ParsedOptions&, const apt::PasswordInput&)) {
  auto descriptor = password_descriptor(options);
  if (!descriptor) return usage(descriptor.error().message);
  // The reader holds a reference to the local `descriptor`, so `password` must not be kept beyond
  // the call of `command`. `from_descriptor` lets the command know that no one is at a terminal to
  // answer, for instance, a second prompt.
  const apt::PasswordInput password{
      .read = [&descriptor](std::string_view prompt,
                            SecretText& into) { return read_password(*descriptor, prompt, into); },
      .from_descriptor = descriptor->has_value(),
  };
  auto done = command(options, password);
  if (!done)
    return std::unexpected(
        CommandError{done.error().wrong_usage ? kExitUsage : kExitFailure, std::move(done.error().message)});
  return {};
}

// --- authenticode -----------------------------------------------------------------------------------------------

CommandStatus authenticode(const ParsedOptions& options) {
  if (options.operands.empty()) return usage("authenticode needs at least one FILE");
  AuthenticodeCertificate certificate;
  certificate.pkcs12 = options.value("pkcs12");
  certificate.key = options.value("key");
  certificate.certificates = options.value("certs");
  certificate.password_file = options.value("password-file");
  certificate.timestamp_url = options.value("timestamp");
  if (auto checked = check_certificate(certificate); !checked) return usage(checked.error().message);
  // Files are signed in place one after the other. The first failure ends the run; files before it
  // stay signed and have been listed, files after it are unchanged.
  for (const std::string& file : options.operands) {
    if (auto signed_file = sign_windows_file(certificate, file); !signed_file) return failure(signed_file.error());
    write_out(file + "\n");
  }
  return {};
}

// --- dispatch -------------------------------------------------------------------------------------------------

struct Command {
  std::string_view name;
  std::string_view help;
  std::vector<OptionRule> options;
  // A plain function pointer: a lambda in the table may not capture anything.
  CommandStatus (*run)(const ParsedOptions&);
};

// The table is built on the first call and kept. A rule's values are long name, short name (0 for
// none), whether it takes a value and whether it may be repeated; `{"platform", 0, true, true}`
// can be given many times, while a rule that leaves the last one out is refused the second time. A
// new command needs a row here and a line in kMainHelp.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"keygen",
       kKeygenHelp,
       {{"public-key", 'p', true},
        {"secret-key", 's', true},
        {"no-password", 0, false},
        {"password-fd", 0, true},
        {"force", 0, false}},
       keygen},
      {"sign",
       kSignHelp,
       {{"secret-key", 's', true}, {"version", 0, true}, {"legacy", 0, false}, {"password-fd", 0, true}},
       sign},
      {"manifest",
       kManifestHelp,
       {{"version", 0, true},
        {"notes-file", 0, true},
        {"pub-date", 0, true},
        {"rollout", 0, true},
        {"platform", 0, true, true},
        {"delta", 0, true, true},
        {"pubkey", 'P', true},
        {"public-key", 'p', true}},
       manifest},
      {"verify", kVerifyHelp, {{"pubkey", 'P', true}, {"public-key", 'p', true}, {"version", 0, true}}, verify},
      {"delta", kDeltaHelp, {{"from", 0, true}, {"to", 0, true}, {"output", 'o', true}, {"force", 0, false}}, delta},
      {"apt-keygen", apt::kKeygenHelp, apt::keygen_options(),
       [](const ParsedOptions& options) { return run_apt_command(options, apt::keygen); }},
      {"apt", apt::kRepositoryHelp, apt::repository_options(),
       [](const ParsedOptions& options) { return run_apt_command(options, apt::write_repository); }},
      {"authenticode",
       kAuthenticodeHelp,
       {{"pkcs12", 0, true}, {"key", 0, true}, {"certs", 0, true}, {"password-file", 0, true}, {"timestamp", 0, true}},
       authenticode},
  };
  return all;
}

int run(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    // A missing command is wrong usage, so the help goes to stderr with status 2; when asked for,
    // it goes to stdout with status 0. The copy into a std::string gives fputs the terminating
    // null that a string_view does not promise.
    std::fputs(std::string(kMainHelp).c_str(), stderr);
    return kExitUsage;
  }
  if (arguments[0] == "-h" || arguments[0] == "--help" || arguments[0] == "help") {
    write_out(kMainHelp);
    return kExitOk;
  }
  for (const Command& command : commands()) {
    if (command.name != arguments[0]) continue;
    const std::string prefix = "ervo-release " + std::string(command.name) + ": ";
    // The command's name is left out of what is parsed. Parsing comes before the test for --help,
    // so an unknown option beside --help is still reported as an error.
    auto options = parse_options(arguments.subspan(1), command.options);
    if (!options) {
      std::fputs((prefix + options.error().message + "\nTry 'ervo-release " + std::string(command.name) + " --help'.\n")
                     .c_str(),
                 stderr);
      return kExitUsage;
    }
    // Tested before the command runs, so help is available without the options the command
    // requires.
    if (options->help) {
      write_out(command.help);
      return kExitOk;
    }
    const CommandStatus status = command.run(*options);
    if (status) {
      // stdout is buffered, so a full disk may show only at the flush; ferror also finds a write
      // that failed earlier. Without this check, `manifest > latest.json` could leave a cut-off
      // file and still report success.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs((prefix + "error: cannot write to standard output\n").c_str(), stderr);
        return kExitFailure;
      }
      return kExitOk;
    }
    const bool wrong_use = status.error().status == kExitUsage;
    // Messages may quote file names and other outside text, so they are escaped as a whole; the
    // final newline is added after that, or it would be shown as \x0a.
    std::string line = prefix + (wrong_use ? "" : "error: ") + printable(status.error().message) + "\n";
    if (wrong_use) line += "Try 'ervo-release " + std::string(command.name) + " --help'.\n";
    std::fputs(line.c_str(), stderr);
    return status.error().status;
  }
  std::fputs(
      ("ervo-release: unknown command " + text::json_quote(arguments[0]) + "\nTry 'ervo-release --help'.\n").c_str(),
      stderr);
  return kExitUsage;
}

}  // namespace

// The entry point: returns the exit status for the arguments after the program's name and lets no
// std::exception out.
int run_release_tool(std::span<const std::string> arguments) {
  // libsodium has to be initialised before its other functions are used. It returns 0 the first
  // time and 1 if that was already done, so only a negative value is a failure.
  if (sodium_init() < 0) {
    std::fputs("ervo-release: error: libsodium could not be initialised\n", stderr);
    return kExitFailure;
  }
  // The standard library reports exhausted memory (an artifact larger than memory) by exception; it ends here.
  try {
    return run(arguments);
  } catch (const std::exception& e) {
    // Written directly with fputs, since the exception has unwound run() and the command's own
    // prefix is gone.
    std::fputs(("ervo-release: error: " + std::string(e.what()) + "\n").c_str(), stderr);
    return kExitFailure;
  }
}

}  // namespace ervo::release
