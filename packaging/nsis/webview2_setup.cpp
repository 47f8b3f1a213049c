// ervo-webview2-setup URL SIGNER FOLDER [--window]
//
// The NSIS installer's step for a machine without the WebView2 Runtime: downloads the runtime's bootstrapper from URL
// (https only, at most 16 MiB, a Windows executable) into FOLDER, checks its Authenticode signature (valid, a chain
// the system trusts, the signer's name exactly SIGNER), runs it with "/silent /install" and waits for it. Exit code
// 0 when the bootstrapper ended with 0; otherwise 1, with two lines in FOLDER\webview2-setup.txt, which the installer
// shows: what failed, written for a person, then the technical detail (both also on standard error). The download
// cannot hang: it ends when connecting or any wait for more of the answer takes 30 seconds, and when fewer than
// 30 KiB arrive in 30 seconds (a server that sends a few bytes now and then). With --window (the installer's pages or
// progress) it shows a small window of its own while it works, whose Cancel ends the step at once, also while the
// download waits for a server. The step runs on a worker thread; the window and its messages on the main thread.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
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
constexpr unsigned kStallLimitSeconds = 30;
constexpr std::chrono::seconds kRateWindow{30};
constexpr std::size_t kLeastBytesPerWindow = 30U * 1024U;
// WSAETIMEDOUT: the code some WinHTTP versions pass on when a receive timed out.
constexpr unsigned long kSocketTimedOut = 10060;

// A failed step: what a person is told, and the detail behind it.
struct Failure {
  std::string for_a_person;
  std::string detail;
};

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
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kRateWindow) {
      if (bytes.size() - window_bytes_ < kLeastBytesPerWindow) {
        return fail("fewer than 30 KiB arrived in 30 seconds (" + std::to_string(bytes.size()) + " bytes in all)");
      }
      window_start_ = now;
      window_bytes_ = bytes.size();
    }
    return {};
  }
  std::vector<std::uint8_t> bytes;

 private:
  static Status too_large() { return fail("the bootstrapper is larger than 16 MiB"); }
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  std::size_t window_bytes_ = 0;
};

// The WinHTTP error code that a client message ends with ("... (os error N)"), or 0.
unsigned long os_error_code(const std::string& message) {
  const std::string marker = "(os error ";
  const std::size_t at = message.rfind(marker);
  if (at == std::string::npos) return 0;
  unsigned long code = 0;
  for (std::size_t i = at + marker.size(); i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    code = code * 10 + static_cast<unsigned long>(message[i] - '0');
    if (code > 0xFFFFFFFFUL) return 0;
  }
  return code;
}

// Why a download failed, in words for a person.
std::string download_cause(const std::string& detail) {
  switch (os_error_code(detail)) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "no network connection";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the download server could not be reached";
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return "the download server stopped answering for 30 seconds";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the download server's certificate was not accepted";
    default:
      break;
  }
  if (detail.find("stopped: fewer than") != std::string::npos) return "the connection is too slow";
  if (detail.find("stopped: the server answered") != std::string::npos) return "the download server refused it";
  return "the download failed";
}

Result<std::vector<std::uint8_t>> download(const std::string& url_text) {
  auto url = ervo::update::parse_absolute_url(url_text);
  if (!url) return fail("the bootstrapper address does not parse: " + url.error().message);
  if (url->scheme != "https") return fail("the bootstrapper address is not https: " + url->display);
  BoundedBody body;
  http::RequestOptions options;
  options.default_accept = "application/octet-stream";
  options.user_agent = ervo::update::updater_user_agent();
  options.stall_limit_seconds = kStallLimitSeconds;
  if (auto status = http::get(*url, options, body); !status) {
    // The client's own messages name the address; the body's checks above do not.
    if (status.error().message.find(url->display) != std::string::npos) return std::unexpected(status.error());
    return fail("the download from " + url->display + " stopped: " + status.error().message);
  }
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

// The step's window, once it exists (the worker tells it when the bootstrapper starts and when the step is done).
std::atomic<HWND> g_window{nullptr};
constexpr UINT kBootstrapperStarts = WM_APP + 1;
constexpr UINT kStepDone = WM_APP + 2;
constexpr int kCancelled = 3;

std::expected<void, Failure> install_runtime(const std::string& url, const std::wstring& signer,
                                             const std::wstring& folder) {
  auto bytes = download(url);
  if (!bytes) {
    return std::unexpected(
        Failure{"Could not download the WebView2 Runtime: " + download_cause(bytes.error().message) + ".",
                bytes.error().message});
  }
  const std::wstring path = folder + L"\\" + kBootstrapperName;
  if (auto written = write_file(path, *bytes); !written) {
    return std::unexpected(Failure{"Could not save the WebView2 Runtime's installer.", written.error().message});
  }
  if (auto signature = check_signature(path, signer); !signature) {
    ::DeleteFileW(path.c_str());
    return std::unexpected(Failure{"The downloaded WebView2 Runtime installer is not genuine, so it was not run.",
                                   "the bootstrapper from " + url + " was not run: " + signature.error().message});
  }
  if (HWND window = g_window.load()) ::PostMessageW(window, kBootstrapperStarts, 0, 0);
  if (auto ran = run_bootstrapper(path); !ran) {
    return std::unexpected(Failure{"The WebView2 Runtime's installer failed.", ran.error().message});
  }
  return {};
}

// NSIS reads the lines in the ANSI code page: they are kept to printable ASCII.
std::string ascii_line(const std::string& text) {
  std::string ascii;
  for (const char c : text) ascii += (static_cast<unsigned char>(c) < 0x80 && c >= 0x20) ? c : '?';
  return ascii;
}

void report(const std::wstring& folder, const Failure& failure) {
  std::fprintf(stderr, "ervo-webview2-setup: %s (%s)\n", failure.for_a_person.c_str(), failure.detail.c_str());
  if (folder.empty()) return;
  win32::UniqueHandle file(::CreateFileW((folder + L"\\" + kMessageName).c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  const std::string lines = ascii_line(failure.for_a_person) + "\r\n" + ascii_line(failure.detail) + "\r\n";
  DWORD written = 0;
  ::WriteFile(file.get(), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
}

constexpr int kTextId = 100;

LRESULT CALLBACK step_window_procedure(HWND window, UINT message, WPARAM w_param, LPARAM l_param) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(w_param) == IDCANCEL) ::PostQuitMessage(kCancelled);
      return 0;
    case WM_CLOSE:
      ::PostQuitMessage(kCancelled);
      return 0;
    case kBootstrapperStarts:
      // The bootstrapper runs on its own once started: there is nothing left to cancel.
      ::EnableWindow(::GetDlgItem(window, IDCANCEL), FALSE);
      ::SetDlgItemTextW(window, kTextId, L"Installing the WebView2 Runtime, which ERVO Studio needs...");
      return 0;
    case kStepDone:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, w_param, l_param);
  }
}

// Runs the step on a worker thread under a window with Cancel; the step's result, or a cancelled download.
std::expected<void, Failure> install_runtime_in_window(const std::string& url, const std::wstring& signer,
                                                       const std::wstring& folder) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = step_window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);  // NOLINT(performance-no-int-to-ptr)
  window_class.lpszClassName = L"ErvoWebView2Setup";
  ::RegisterClassW(&window_class);
  HWND window = ::CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, window_class.lpszClassName,
                                  L"ERVO Studio Setup: WebView2 Runtime", WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 420, 150, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return install_runtime(url, signer, folder);
  const auto font = reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT));
  HWND text = ::CreateWindowExW(0, L"STATIC", L"Downloading the WebView2 Runtime, which ERVO Studio needs...",
                                WS_CHILD | WS_VISIBLE, 16, 16, 380, 40, window,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTextId)), instance, nullptr);
  HWND cancel =
      ::CreateWindowExW(0, L"BUTTON", L"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 300, 70, 90, 26,
                        window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)), instance, nullptr);
  ::SendMessageW(text, WM_SETFONT, font, TRUE);
  ::SendMessageW(cancel, WM_SETFONT, font, TRUE);
  ::ShowWindow(window, SW_SHOW);
  ::SetForegroundWindow(window);
  ::SetFocus(cancel);
  g_window.store(window);

  std::expected<void, Failure> result;
  std::thread worker([&] {
    result = install_runtime(url, signer, folder);
    ::PostMessageW(window, kStepDone, 0, 0);
  });
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!::IsDialogMessageW(window, &message)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  if (static_cast<int>(message.wParam) == kCancelled) {
    // The download may be waiting for a server: the step ends here, and the process with it.
    worker.detach();
    return std::unexpected(Failure{"Could not download the WebView2 Runtime: the download was cancelled.",
                                   "cancelled from the step's window while downloading " + url});
  }
  worker.join();
  ::DestroyWindow(window);
  return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool with_window = argc == 5 && std::wstring_view(argv[4]) == L"--window";
  if (argc != 4 && !with_window) {
    report({}, {"The WebView2 Runtime step was started wrongly.",
                "usage: ervo-webview2-setup URL SIGNER FOLDER [--window]"});
    return 2;
  }
  const std::wstring folder = argv[3];
  auto url = win32::to_utf8(argv[1]);
  if (!url) {
    report(folder, {"Could not download the WebView2 Runtime.", "the bootstrapper address is not valid text"});
    return 1;
  }
  auto status = with_window ? install_runtime_in_window(*url, argv[2], folder) : install_runtime(*url, argv[2], folder);
  if (!status) {
    report(folder, status.error());
    // A cancelled download's worker may still wait for its server: the process ends without waiting for it.
    std::fflush(stderr);
    ::ExitProcess(1);
  }
  return 0;
}
