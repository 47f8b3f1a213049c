// What the system says of a program file's code signature (Authenticode on Windows).
#pragma once

#include <filesystem>
#include <string>

#include "os/error.hpp"

namespace ervo::os {

struct CodeSignature {
  // The file carries a signature (valid or not).
  bool present = false;
  // The system accepts it: the file is unchanged since it was signed and the signer's chain ends at a root the
  // machine trusts (revocation is not asked for: it would need the certificate authority's network).
  bool valid = false;
  // The signing certificate's subject: its DER encoding, which names the publisher without ambiguity (compared
  // byte for byte), and as an X.500 text for messages ("CN=..., O=..., C=..."). Empty when it cannot be read.
  std::string subject;
  std::string publisher;
  // The certificate's simple display name (its common name, as Windows shows the signer: "Microsoft Corporation").
  std::string signer_name;
  // Why the signature is missing or not valid: the system's message.
  std::string problem;
};

// The code signature of `file`. Windows: WinVerifyTrust and the signer's certificate. Other systems sign no
// programs this way: nothing is present. Errors: the file cannot be read. Any thread (the update worker).
Result<CodeSignature> read_code_signature(const std::filesystem::path& file);

}  // namespace ervo::os
