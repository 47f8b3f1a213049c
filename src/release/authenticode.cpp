/*
 * Signs Windows files by running osslsigncode, which writes a signed copy beside the original; a
 * rename then puts the copy in its place. check_certificate decides whether the options name
 * exactly one form of certificate, and osslsigncode_arguments relies on that: it takes the PKCS#12
 * branch if that field is set and otherwise expects key and chain. sign_windows_file does not
 * repeat the check, so callers run it first.
 */
#include "release/authenticode.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "os/tool_run.hpp"

namespace ervo::release {

namespace fs = std::filesystem;

Status check_certificate(const AuthenticodeCertificate& certificate) {
  const bool pem = certificate.key.has_value() || certificate.certificates.has_value();
  // True on both sides means both forms, false on both sides neither, so one comparison refuses
  // the two cases.
  if (certificate.pkcs12.has_value() == pem) {
    return fail("give the certificate either as --pkcs12 FILE or as --key KEY --certs CHAIN");
  }
  if (pem && !(certificate.key && certificate.certificates)) return fail("--key and --certs go together");
  return {};
}

std::vector<std::string> osslsigncode_arguments(const AuthenticodeCertificate& certificate, const std::string& input,
                                                const std::string& output) {
  std::vector<std::string> arguments{"sign"};
  if (certificate.pkcs12) {
    arguments.insert(arguments.end(), {"-pkcs12", *certificate.pkcs12});
  } else {
    arguments.insert(arguments.end(),
                     {"-certs", certificate.certificates.value_or(""), "-key", certificate.key.value_or("")});
  }
  // The password is read from its file by osslsigncode: on the command line, any user could read it.
  if (certificate.password_file) arguments.insert(arguments.end(), {"-readpass", *certificate.password_file});
  arguments.insert(arguments.end(), {"-h", "sha256", "-n", "ERVO Studio"});
  if (certificate.timestamp_url) arguments.insert(arguments.end(), {"-ts", *certificate.timestamp_url});
  arguments.insert(arguments.end(), {"-in", input, "-out", output});
  return arguments;
}

Status sign_windows_file(const AuthenticodeCertificate& certificate, const std::string& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return fail(file + ": no such file");
  const std::string signed_copy = file + ".signing";
  // Clears a copy that an interrupted run left behind, so that what is renamed below comes from
  // this run.
  fs::remove(signed_copy, error);
  os::ToolRun run;
  run.command = {"osslsigncode"};
  const std::vector<std::string> arguments = osslsigncode_arguments(certificate, file, signed_copy);
  run.command.insert(run.command.end(), arguments.begin(), arguments.end());
  auto outcome = os::run_tool(run);
  // In both cases, no result from the tool or a non-zero status, the rename is not reached and a
  // partial copy is removed.
  if (!outcome || outcome->exit_status != 0) {
    fs::remove(signed_copy, error);
    if (!outcome) return std::unexpected(outcome.error());
    // What osslsigncode said comes first, as it would on a terminal; the line after it names the file.
    std::fputs(outcome->errors.c_str(), stderr);
    return fail(file + ": osslsigncode ended with exit status " + std::to_string(outcome->exit_status));
  }
  fs::rename(signed_copy, file, error);
  if (error) {
    fs::remove(signed_copy, error);
    return fail(file + ": the signed copy cannot replace it: " + error.message());
  }
  return {};
}

}  // namespace ervo::release
