// ervo-webview2-setup URL SIGNER FOLDER
//
// The NSIS installer's step for a machine without the WebView2 Runtime: downloads the runtime's bootstrapper from URL
// (https only, at most 16 MiB, a Windows executable) into FOLDER, checks its Authenticode signature (valid, a chain
// the system trusts, the signer's name exactly SIGNER), runs it with "/silent /install" and waits for it. Exit code
// 0 when the bootstrapper ended with 0; otherwise 1, with one line saying what failed on standard error and in
// FOLDER\webview2-setup.txt, which the installer shows. Runs on its main thread only.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "os/code_signature.hpp"
#include "os/http/http_client.hpp"
#include "os/windows/win32.hpp"
#include "update/check/check.hpp"
#include "update/check/endpoint_url.hpp"

namespace {

namespace win32 = ervo::os::win32;
namespace http = ervo::os::http;
using ervo::fail;
using ervo::Result;
using ervo::Status;

constexpr std::size_t kMaxBootstrapperBytes = 16U * 1024U * 1024U;
constexpr DWORD kBootstrapperTimeoutMs = 15U * 60U * 1000U;
constexpr const wchar_t* kBootstrapperName = L"MicrosoftEdgeWebview2Setup.exe";
constexpr const wchar_t* kMessageName = L"webview2-setup.txt";

// Collects the body of a 2xx answer, refusing one above the size limit while it arrives.
class BoundedBody final : public http::ResponseSink {
 public:
  Status on_head(const http::ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) return fail("the server answered " + std::to_string(head.status));
    if (head.content_length && *head.content_length > kMaxBootstrapperBytes) return too_large();
    return {};
  }
  Status on_body(std::span<const std::uint8_t> piece) override {
    if (piece.size() > kMaxBootstrapperBytes - bytes.size()) return too_large();
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;

 private:
  static Status too_large() { return fail("the bootstrapper is larger than 16 MiB"); }
};

Result<std::vector<std::uint8_t>> download(const std::string& url_text) {
  auto url = ervo::update::parse_absolute_url(url_text);
  if (!url) return fail("the bootstrapper address does not parse: " + url.error().message);
  if (url->scheme != "https") return fail("the bootstrapper address is not https: " + url->display);
  BoundedBody body;
  http::RequestOptions options;
  options.default_accept = "application/octet-stream";
  options.user_agent = ervo::update::updater_user_agent();
  if (auto status = http::get(*url, options, body); !status) return std::unexpected(status.error());
  if (body.bytes.size() < 2 || body.bytes[0] != 'M' || body.bytes[1] != 'Z') {
    return fail("the download from " + url->display + " is not a Windows program");
  }
  return std::move(body.bytes);
}

Status write_file(const std::wstring& path, std::span<const std::uint8_t> bytes) {
  win32::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail("cannot write the bootstrapper: " + win32::os_error_text(::GetLastError()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, piece, &written, nullptr) || written == 0) {
      return fail("cannot write the bootstrapper: " + win32::os_error_text(::GetLastError()));
    }
    done += written;
  }
  return {};
}

// The Authenticode check: a valid signature whose chain the system trusts, made by `signer` (the signing
// certificate's simple display name). Revocation is not asked for: it would need the network of the certificate
// authority, and a machine that cannot reach it must still get its runtime.
Status check_signature(const std::wstring& path, const std::wstring& signer) {
  auto signature = ervo::os::read_code_signature(std::filesystem::path(path));
  if (!signature) return fail("its Authenticode signature cannot be read: " + signature.error().message);
  if (!signature->valid) return fail("its Authenticode signature is not valid: " + signature->problem);
  if (signature->signer_name.empty()) return fail("its signer cannot be read");
  const std::string expected = win32::to_utf8(signer).value_or("?");
  if (signature->signer_name != expected) {
    return fail("it is signed by \"" + signature->signer_name + "\", not by \"" + expected + "\"");
  }
  return {};
}

Status run_bootstrapper(const std::wstring& path) {
  std::wstring command_line = L"\"" + path + L"\" /silent /install";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return fail("the bootstrapper could not be started: " + win32::os_error_text(::GetLastError()));
  }
  win32::UniqueHandle process_handle(process.hProcess);
  win32::UniqueHandle thread_handle(process.hThread);
  if (::WaitForSingleObject(process_handle.get(), kBootstrapperTimeoutMs) != WAIT_OBJECT_0) {
    return fail("the bootstrapper did not finish within 15 minutes");
  }
  DWORD code = 1;
  ::GetExitCodeProcess(process_handle.get(), &code);
  if (code != 0) return fail("the bootstrapper ended with exit code " + std::to_string(code));
  return {};
}

Status install_runtime(const std::string& url, const std::wstring& signer, const std::wstring& folder) {
  auto bytes = download(url);
  if (!bytes) return std::unexpected(bytes.error());
  const std::wstring path = folder + L"\\" + kBootstrapperName;
  if (auto written = write_file(path, *bytes); !written) return written;
  if (auto signature = check_signature(path, signer); !signature) {
    ::DeleteFileW(path.c_str());
    return fail("the bootstrapper from " + url + " was not run: " + signature.error().message);
  }
  return run_bootstrapper(path);
}

void report(const std::wstring& folder, const std::string& line) {
  std::fprintf(stderr, "ervo-webview2-setup: %s\n", line.c_str());
  if (folder.empty()) return;
  win32::UniqueHandle file(::CreateFileW((folder + L"\\" + kMessageName).c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  // NSIS reads the line in the ANSI code page: keep it to ASCII.
  std::string ascii;
  for (const char c : line) ascii += (static_cast<unsigned char>(c) < 0x80 && c >= 0x20) ? c : '?';
  DWORD written = 0;
  ::WriteFile(file.get(), ascii.data(), static_cast<DWORD>(ascii.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    report({}, "usage: ervo-webview2-setup URL SIGNER FOLDER");
    return 2;
  }
  const std::wstring folder = argv[3];
  auto url = win32::to_utf8(argv[1]);
  if (!url) {
    report(folder, "the bootstrapper address is not valid text");
    return 1;
  }
  if (auto status = install_runtime(*url, argv[2], folder); !status) {
    report(folder, status.error().message);
    return 1;
  }
  return 0;
}
