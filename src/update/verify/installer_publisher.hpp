// The installer's publisher must be the running program's: a check beside the minisign signature, never instead of
// it. A program that carries a code signature (Authenticode on Windows) starts only an installer that carries a
// valid one of the same publisher; an unsigned program checks nothing here.
#pragma once

#include <filesystem>

#include "os/code_signature.hpp"
#include "os/error.hpp"

namespace ervo::update {

// The decision on the two signatures as the system read them. Errors begin "refusing to start the installer: "
// and say what did not match: "it is not signed, while this program is signed by \"...\"", "its signature is not
// valid: ...", "it is signed by \"...\", not by this program's publisher \"...\"" (the signers' subjects compared as
// encoded, byte for byte), or that a signer's name cannot be read. Any thread.
Status check_installer_publisher(const os::CodeSignature& running, const os::CodeSignature& installer);

// The same for the running executable and the installer file at `installer`, read with os::read_code_signature.
// Errors also name a file whose signature cannot be read. Update worker.
Status check_installer_publisher(const std::filesystem::path& running, const std::filesystem::path& installer);

}  // namespace ervo::update
