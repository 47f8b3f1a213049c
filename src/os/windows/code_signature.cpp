/*
 * Asks WinVerifyTrust about a file and reports whether it carries a signature, whether that
 * verifies and who signed it. A TrustCheck runs the verification on construction and keeps the
 * resulting state open, because the signer's certificate is read out of that state; its destructor
 * closes it. The signer's details are filled in even when the verdict is a failure, as long as a
 * certificate can be reached.
 */
#include "os/code_signature.hpp"

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <vector>

#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

// WinVerifyTrust's state for one file, closed when it goes out of scope.
class TrustCheck {
 public:
  explicit TrustCheck(const std::filesystem::path& file) : path_(file.wstring()) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path_.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    // Nothing is fetched from the network for the check.
    data_.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    verdict_ = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }
  // `data_` points to `file_`, and `file_` to the text of `path_`; a copy would point into the
  // original object and close the same state a second time.
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;
  ~TrustCheck() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }

  LONG verdict() const { return verdict_; }

  // The signing certificate of the first signer, when the check got that far.
  PCCERT_CONTEXT signer_certificate() const {
    // The certificate found here belongs to the verification state: use it only while this object
    // lives, and do not free it.
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data_.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* certificate = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    return certificate ? certificate->pCert : nullptr;
  }

 private:
  std::wstring path_;
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  LONG verdict_ = 0;
};

std::string subject_of(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr || certificate->pCertInfo == nullptr) return {};
  CERT_NAME_BLOB* subject = &certificate->pCertInfo->Subject;
  constexpr DWORD kForm = CERT_X500_NAME_STR;
  // Called without a buffer, this gives the length including the terminating null, so 1 means an
  // empty name; the conversion below leaves that last character out.
  const DWORD length = ::CertNameToStrW(X509_ASN_ENCODING, subject, kForm, nullptr, 0);
  if (length <= 1) return {};
  std::vector<wchar_t> text(length);
  ::CertNameToStrW(X509_ASN_ENCODING, subject, kForm, text.data(), length);
  return win32::to_utf8(std::wstring_view(text.data(), length - 1)).value_or(std::string());
}

}  // namespace

Result<CodeSignature> read_code_signature(const std::filesystem::path& file) {
  if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(win32::os_error_text(::GetLastError()));
  }
  const TrustCheck check(file);
  CodeSignature signature;
  // Set before the switch, so that a file without a signature carries its reason as well.
  if (check.verdict() != ERROR_SUCCESS) signature.problem = win32::os_error_text(static_cast<DWORD>(check.verdict()));
  switch (check.verdict()) {
    // The answers that mean "no signature at all" (WinVerifyTrust's documentation): none, or a kind of file that
    // no signature provider reads.
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return signature;
    default:
      break;
  }
  // A verdict not returned above counts as a signature being there: TRUST_E_BAD_DIGEST, for one,
  // gives present but not valid.
  signature.present = true;
  signature.valid = check.verdict() == ERROR_SUCCESS;
  if (PCCERT_CONTEXT certificate = check.signer_certificate(); certificate && certificate->pCertInfo) {
    const CERT_NAME_BLOB& subject = certificate->pCertInfo->Subject;
    // The encoded name is binary and may hold null bytes, so it is copied by length.
    signature.subject.assign(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
    signature.publisher = subject_of(certificate);
    // Room for 255 characters and the terminator; a longer name is cut short.
    wchar_t name[256] = {};
    ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    signature.signer_name = win32::to_utf8(name).value_or(std::string());
  }
  return signature;
}

}  // namespace ervo::os
