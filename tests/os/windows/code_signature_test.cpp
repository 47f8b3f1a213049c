// Authenticode under wine: the signatures of copies of a small test program that code_signature_test.py signed with
// osslsigncode under a throwaway RSA code-signing authority, and the publisher check of this test program (signed by
// that authority too) against them. The folder is ERVO_CODE_SIGNING_DIR; the authority is trusted for this process
// only, through the user's root store, and taken out again at the end.
#include "os/code_signature.hpp"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os/executable_path.hpp"
#include "update/verify/installer_publisher.hpp"

namespace ervo::os {
namespace {

namespace fs = std::filesystem;

constexpr char kPublisher[] = "CN=ERVO-Test-Publisher, O=halvette";
constexpr char kOtherPublisher[] = "CN=Someone-Else, O=elsewhere";

// Wine 8's WinVerifyTrust checks the signature and the file's digest but not where the signer's chain ends: a
// certificate from an authority no root store holds passes there. Windows refuses it (CERT_E_UNTRUSTEDROOT or
// CERT_E_CHAINING).
bool chain_trust_is_checked() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

fs::path signing_folder() {
  const char* folder = std::getenv("ERVO_CODE_SIGNING_DIR");
  return folder ? fs::path(folder) : fs::path();
}

// The throwaway authority in the current user's root store while the tests run.
class TrustedAuthority : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ifstream in(signing_folder() / "authority.der", std::ios::binary);
    const std::vector<char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty()) << "run this test through code_signature_test.py";
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                   &added_));
  }
  void TearDown() override {
    if (added_ != nullptr) ::CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

const auto* const kAuthority = ::testing::AddGlobalTestEnvironment(new TrustedAuthority);

CodeSignature signature_of(const char* name) {
  auto signature = read_code_signature(signing_folder() / name);
  EXPECT_TRUE(signature) << name << ": " << signature.error().message;
  return signature.value_or(CodeSignature{});
}

TEST(CodeSignature, WhatWinVerifyTrustSays) {
  const CodeSignature unsigned_program = signature_of("unsigned.exe");
  EXPECT_FALSE(unsigned_program.present);

  const CodeSignature ours = signature_of("publisher.exe");
  EXPECT_TRUE(ours.present);
  EXPECT_TRUE(ours.valid) << ours.problem;
  EXPECT_EQ(ours.publisher, kPublisher);

  const CodeSignature theirs = signature_of("other-publisher.exe");
  EXPECT_TRUE(theirs.valid) << theirs.problem;
  EXPECT_EQ(theirs.publisher, kOtherPublisher);

  // The publisher's very name, from an authority this machine does not trust.
  const CodeSignature lookalike = signature_of("untrusted-authority.exe");
  EXPECT_TRUE(lookalike.present);
  EXPECT_EQ(lookalike.valid, !chain_trust_is_checked()) << lookalike.problem;
  EXPECT_EQ(lookalike.publisher, kPublisher);
  EXPECT_EQ(lookalike.subject, ours.subject);

  // Signed by the publisher, then one byte of its code changed.
  const CodeSignature tampered = signature_of("tampered.exe");
  EXPECT_TRUE(tampered.present);
  EXPECT_FALSE(tampered.valid);
  EXPECT_FALSE(tampered.problem.empty());

  auto missing = read_code_signature(signing_folder() / "missing.exe");
  EXPECT_FALSE(missing);
}

// This test program is signed by the publisher: the check the updater makes before it starts an installer.
TEST(CodeSignature, TheRunningProgramsPublisherDecides) {
  auto running = current_executable_path();
  ASSERT_TRUE(running) << running.error().message;
  ASSERT_EQ(signature_of(running->filename().string().c_str()).present, true)
      << "the test program must run as its signed copy in " << signing_folder();
  const std::string refused = "refusing to start the installer: ";

  EXPECT_TRUE(update::check_installer_publisher(*running, signing_folder() / "publisher.exe"));
  auto other = update::check_installer_publisher(*running, signing_folder() / "other-publisher.exe");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, refused + "it is signed by \"" + kOtherPublisher +
                                       "\", not by this program's publisher \"" + kPublisher + "\"");
  auto none = update::check_installer_publisher(*running, signing_folder() / "unsigned.exe");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, refused + "it is not signed, while this program is signed by \"" + kPublisher + "\"");
  auto tampered = update::check_installer_publisher(*running, signing_folder() / "tampered.exe");
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().message.starts_with(refused + "its signature is not valid: "))
      << tampered.error().message;
  auto stranger = update::check_installer_publisher(*running, signing_folder() / "untrusted-authority.exe");
  EXPECT_EQ(stranger.has_value(), !chain_trust_is_checked());
  auto unreadable = update::check_installer_publisher(*running, signing_folder() / "missing.exe");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with(refused + "cannot read the signature of "))
      << unreadable.error().message;

  // An unsigned program starts any installer as far as this check goes.
  EXPECT_TRUE(update::check_installer_publisher(signing_folder() / "unsigned.exe", signing_folder() / "unsigned.exe"));
  EXPECT_TRUE(
      update::check_installer_publisher(signing_folder() / "unsigned.exe", signing_folder() / "other-publisher.exe"));
}

}  // namespace
}  // namespace ervo::os
