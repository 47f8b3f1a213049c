// Authenticode signatures of Windows programs and packages (.exe, .dll, .msi) with the maker's code-signing
// certificate, made by Debian's osslsigncode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace ervo::release {

struct AuthenticodeCertificate {
  // Either a PKCS#12 file (certificate, chain and key) ...
  std::optional<std::string> pkcs12;
  // ... or the key and the certificate chain (signing certificate first) in PEM.
  std::optional<std::string> key;
  std::optional<std::string> certificates;
  // A file whose first line is the password of the PKCS#12 file or of the key; none for an unprotected one.
  std::optional<std::string> password_file;
  // An RFC 3161 timestamp server's address; none: no timestamp (the signature then expires with the certificate).
  std::optional<std::string> timestamp_url;
};

// Checks that exactly one form of the certificate is given. Any thread.
Status check_certificate(const AuthenticodeCertificate& certificate);

// osslsigncode's arguments that sign `input` into `output` (SHA-256, the product's name as the description). Any
// thread.
std::vector<std::string> osslsigncode_arguments(const AuthenticodeCertificate& certificate, const std::string& input,
                                                const std::string& output);

// Signs `file` in place (a signed copy beside it, then renamed over it), replacing any signature it had. Runs
// osslsigncode and waits for it. Main thread of the tool.
Status sign_windows_file(const AuthenticodeCertificate& certificate, const std::string& file);

}  // namespace ervo::release
