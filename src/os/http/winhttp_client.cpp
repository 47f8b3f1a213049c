// The updater's HTTP client on WinHTTP (os/http/http_client.hpp gives the rules and messages it keeps).
#include <windows.h>
// winhttp.h needs the types of windows.h.
#include <winhttp.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "os/http/http_client.hpp"
#include "os/windows/win32.hpp"

namespace ervo::os::http {
namespace {

namespace win32 = os::win32;

constexpr DWORD kReceiveBufferBytes = 64 * 1024;
constexpr DWORD kMaximumRedirects = 10;

// Closes a WinHTTP handle when it goes out of scope.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// WinHTTP's own errors have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error_text(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                         ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = win32::to_utf8(std::wstring_view(buffer, length)).value_or("");
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text + " (os error " + std::to_string(code) + ")";
  }
  return win32::os_error_text(code);
}

std::optional<std::wstring> environment(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

std::optional<std::wstring> first_environment(std::initializer_list<const wchar_t*> names) {
  for (const wchar_t* name : names) {
    if (auto value = environment(name)) return value;
  }
  return std::nullopt;
}

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// NO_PROXY: "*", or a comma-separated list of host names (a leading dot allowed) that match the host or a
// domain above it.
bool excluded_by_no_proxy(const std::wstring& host) {
  const auto list = first_environment({L"no_proxy", L"NO_PROXY"});
  if (!list) return false;
  const std::wstring name = lower(host);
  std::wstring_view rest(*list);
  while (!rest.empty()) {
    const auto comma = rest.find(L',');
    std::wstring_view entry = rest.substr(0, comma);
    rest = comma == std::wstring_view::npos ? std::wstring_view() : rest.substr(comma + 1);
    while (!entry.empty() && entry.front() == L' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == L' ') entry.remove_suffix(1);
    if (entry == L"*") return true;
    if (!entry.empty() && entry.front() == L'.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::wstring wanted = lower(std::wstring(entry));
    if (name == wanted) return true;
    if (name.size() > wanted.size() && name.ends_with(wanted) && name[name.size() - wanted.size() - 1] == L'.') {
      return true;
    }
  }
  return false;
}

int hex_digit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A part of an address's user-info with its %XX escapes decoded (as UTF-8 bytes, so that "%C3%A9" is one letter).
// Text that does not decode to UTF-8 is taken as written. The copies made on the way are wiped.
std::wstring percent_decoded(std::wstring_view text) {
  auto utf8 = win32::to_utf8(text);
  if (!utf8) return std::wstring(text);
  std::string bytes;
  bytes.reserve(utf8->size());
  for (std::size_t i = 0; i < utf8->size(); ++i) {
    const char c = (*utf8)[i];
    if (c == '%' && i + 2 < utf8->size()) {
      const int high = hex_digit(static_cast<unsigned char>((*utf8)[i + 1]));
      const int low = hex_digit(static_cast<unsigned char>((*utf8)[i + 2]));
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  auto decoded = win32::to_utf16(bytes);
  ::SecureZeroMemory(bytes.data(), bytes.size());
  ::SecureZeroMemory(utf8->data(), utf8->size());
  return decoded ? std::move(*decoded) : std::wstring(text);
}

// Text that is wiped from memory when it goes (a proxy password).
struct SecretText {
  std::wstring text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text(std::move(other.text)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    wipe();
    text = std::move(other.text);
    return *this;
  }
  ~SecretText() { wipe(); }
  void wipe() {
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
  }
};

// A proxy address of the environment, "[scheme://][user[:password]@]host[:port][/...]": WinHTTP's proxy name
// "host:port", and the credentials of its user-info, decoded.
struct ProxyAddress {
  std::wstring name;
  std::optional<std::wstring> user;
  SecretText password;
};

ProxyAddress proxy_address(std::wstring value) {
  ProxyAddress address;
  std::wstring_view rest(value);
  if (const auto scheme = rest.find(L"://"); scheme != std::wstring_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of(L"/?#"));
  if (const auto at = rest.rfind(L'@'); at != std::wstring_view::npos) {
    const std::wstring_view user_info = rest.substr(0, at);
    const auto colon = user_info.find(L':');
    address.user = percent_decoded(user_info.substr(0, colon));
    if (colon != std::wstring_view::npos) address.password.text = percent_decoded(user_info.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  address.name = std::wstring(rest);
  ::SecureZeroMemory(value.data(), value.size() * sizeof(wchar_t));
  return address;
}

struct ProxyChoice {
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy;
  std::wstring bypass;
  std::optional<std::wstring> user;  // credentials from the proxy address, when it has any
  SecretText password;
};

// The proxy rule: the environment first (https_proxy/HTTPS_PROXY for https, http_proxy for http, then
// all_proxy/ALL_PROXY), NO_PROXY excluding hosts; else the user's Internet settings when a proxy is enabled there
// (ProxyServer, ProxyOverride). Inside a CGI request (REQUEST_METHOD set) an http address takes no http_proxy: a
// request header can set HTTP_PROXY there, and the Windows environment ignores case, so every spelling is that one
// variable (libcurl, on systems whose environment keeps case, ignores the upper-case name for the same reason).
// Automatic detection (WPAD) and configuration scripts (PAC) are never used.
ProxyChoice choose_proxy(bool https, const std::wstring& host) {
  ProxyChoice choice;
  std::optional<std::wstring> from_environment;
  if (https) {
    from_environment = first_environment({L"https_proxy", L"HTTPS_PROXY"});
  } else if (!environment(L"REQUEST_METHOD")) {
    from_environment = first_environment({L"http_proxy"});
  }
  if (!from_environment) from_environment = first_environment({L"all_proxy", L"ALL_PROXY"});
  if (from_environment) {
    if (!excluded_by_no_proxy(host)) {
      ProxyAddress address = proxy_address(std::move(*from_environment));
      choice.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      choice.proxy = std::move(address.name);
      choice.user = std::move(address.user);
      choice.password = std::move(address.password);
    }
    return choice;
  }
  if (excluded_by_no_proxy(host)) return choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
    if (settings.lpszProxy != nullptr && settings.lpszProxy[0] != L'\0') {
      choice.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      choice.proxy = settings.lpszProxy;
      if (settings.lpszProxyBypass != nullptr) choice.bypass = settings.lpszProxyBypass;
    }
    for (LPWSTR text : {settings.lpszProxy, settings.lpszProxyBypass, settings.lpszAutoConfigUrl}) {
      if (text != nullptr) ::GlobalFree(text);
    }
  }
  return choice;
}

// Counts the redirects WinHTTP followed for one request (the context value points at the counter).
void CALLBACK count_redirects(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_REDIRECT && context != 0) ++*reinterpret_cast<DWORD*>(context);
}

bool is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::wstring> query_header_text(HINTERNET request, DWORD query) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The value of the last `name` header (lower case, with its colon) of the raw head (CR LF separated lines), blanks
// around it removed.
std::optional<std::string> last_header_of(const std::wstring& raw_head, std::wstring_view name) {
  std::optional<std::string> found;
  std::wstring_view rest(raw_head);
  while (!rest.empty()) {
    const auto end = rest.find(L"\r\n");
    const std::wstring_view line = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 2);
    bool named = line.size() >= name.size();
    for (std::size_t i = 0; named && i < name.size(); ++i) {
      const wchar_t c = line[i];
      named = (c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c) == name[i];
    }
    if (!named) continue;
    auto value = win32::to_utf8(line.substr(name.size()));
    if (!value) {
      found.reset();
      continue;
    }
    found = std::string(trim_blanks(*value));
  }
  return found;
}

std::optional<DWORD> status_code(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return status;
}

// Gives `request` the proxy credentials for the scheme the proxy's 407 answer offers; false when it offers none
// that WinHTTP knows.
bool use_proxy_credentials(HINTERNET request, const std::wstring& user, const std::wstring& password) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!::WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) {
    return false;
  }
  for (const DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                             WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & scheme) == 0) continue;
    return ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(), password.c_str(),
                                   nullptr) != FALSE;
  }
  return false;
}

// Runs a sink callback; an escaping exception becomes a body error.
template <class Call>
Status guarded(const AbsoluteUrl& url, Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return fail(error_for_url(kBodyError, url.display, "out of memory"));
  } catch (const std::exception& error) {
    return fail(error_for_url(kBodyError, url.display, error.what()));
  } catch (...) {
    return fail(error_for_url(kBodyError, url.display, "unknown exception"));
  }
}

}  // namespace

Status get(const AbsoluteUrl& url, const RequestOptions& options, ResponseSink& sink) {
  const auto send_error = [&](std::string detail) { return fail(error_for_url(kSendError, url.display, detail)); };
  if (url.scheme != "https" && url.scheme != "http") return send_error("URL scheme is not allowed");
  const bool https = url.scheme == "https";
  auto wide_url = win32::to_utf16(url.href);
  if (!wide_url) return send_error(wide_url.error().message);

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide_url->c_str(), static_cast<DWORD>(wide_url->size()), 0, &parts)) {
    return send_error(winhttp_error_text(::GetLastError()));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  auto agent = win32::to_utf16(options.user_agent);
  if (!agent) return send_error(agent.error().message);
  const ProxyChoice proxy = choose_proxy(https, host);
  InternetHandle session(::WinHttpOpen(agent->c_str(), proxy.access,
                                       proxy.proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.proxy.c_str(),
                                       proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0));
  if (!session) return send_error(winhttp_error_text(::GetLastError()));
  // No time limit unless one is asked for: a hanging server holds only the update task. A limit covers resolving,
  // connecting, sending, and each wait for more of the answer.
  const int limit_ms = static_cast<int>(std::min(options.stall_limit_seconds, 24U * 3600U) * 1000U);
  ::WinHttpSetTimeouts(session.get(), limit_ms, limit_ms, limit_ms, limit_ms);
  InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return send_error(winhttp_error_text(::GetLastError()));
  InternetHandle request(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!request) return send_error(winhttp_error_text(::GetLastError()));

  // Redirects: followed by WinHTTP, never from https to http (its default policy), at most ten.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD maximum_redirects = kMaximumRedirects;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maximum_redirects,
                     sizeof maximum_redirects);
  DWORD followed_redirects = 0;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&followed_redirects);
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  ::WinHttpSetStatusCallback(request.get(), count_redirects, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);
  DWORD security = 0;
  if (options.accept_invalid_certs) {
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  }
  if (options.accept_invalid_hostnames) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (security != 0 && !::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
    return send_error(winhttp_error_text(::GetLastError()));
  }

  std::wstring headers;
  bool has_accept = false;
  for (const auto& [name, value] : options.headers) {
    auto line = win32::to_utf16(name + ": " + value);
    if (!line) return send_error(line.error().message);
    headers += *line + L"\r\n";
    std::string lowered = name;
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    has_accept = has_accept || lowered == "accept";
  }
  if (!has_accept && !options.default_accept.empty()) {
    auto line = win32::to_utf16("Accept: " + options.default_accept);
    if (!line) return send_error(line.error().message);
    headers += *line + L"\r\n";
  }
  const auto send_and_receive = [&] {
    return ::WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
           ::WinHttpReceiveResponse(request.get(), nullptr);
  };
  bool answered = send_and_receive();
  // A proxy that asks for credentials gets those of its address, once, in the strongest scheme both know.
  if (answered && proxy.user && status_code(request.get()) == 407 &&
      use_proxy_credentials(request.get(), *proxy.user, proxy.password.text)) {
    answered = send_and_receive();
  }
  if (!answered) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_WINHTTP_REDIRECT_FAILED) {
      // Below the limit, the redirect that failed was one the policy refused: from https to http.
      const bool refused_scheme = https && followed_redirects < kMaximumRedirects;
      return fail(error_for_url(
          kRedirectError, url.display,
          refused_scheme ? "a redirect from https to another scheme is refused" : winhttp_error_text(code)));
    }
    return send_error(winhttp_error_text(code));
  }

  const auto status = status_code(request.get());
  if (!status) return send_error(winhttp_error_text(::GetLastError()));
  // A redirect that WinHTTP did not follow leaves https (or names a scheme it does not speak).
  if (is_redirect(*status) && query_header_text(request.get(), WINHTTP_QUERY_LOCATION)) {
    return fail(error_for_url(
        kRedirectError, url.display,
        https ? "a redirect from https to another scheme is refused" : "a redirect to another scheme is refused"));
  }
  ResponseHead head;
  head.status = static_cast<long>(*status);
  if (auto raw = query_header_text(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
    const auto length = last_header_of(*raw, L"content-length:");
    head.content_length = length ? parse_content_length(*length) : std::nullopt;
    head.content_range = last_header_of(*raw, L"content-range:");
    head.etag = last_header_of(*raw, L"etag:");
    head.last_modified = last_header_of(*raw, L"last-modified:");
  }
  if (Status delivered = guarded(url, [&] { return sink.on_head(head); }); !delivered) return delivered;

  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  std::uint64_t received = 0;
  for (;;) {
    // Only what has arrived is read: a read of a whole buffer waits until the buffer is full, however slowly the
    // bytes come, and the sink would not see a slow body until then.
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
      return fail(error_for_url(kBodyError, url.display, winhttp_error_text(::GetLastError())));
    }
    if (available == 0) break;
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buffer.data(), std::min(available, kReceiveBufferBytes), &got)) {
      return fail(error_for_url(kBodyError, url.display, winhttp_error_text(::GetLastError())));
    }
    if (got == 0) break;
    received += got;
    const std::span<const std::uint8_t> piece(buffer.data(), got);
    if (Status taken = guarded(url, [&] { return sink.on_body(piece); }); !taken) return taken;
  }
  if (head.content_length && received < *head.content_length) {
    return fail(error_for_url(kBodyError, url.display, "the body ended before its Content-Length"));
  }
  return {};
}

}  // namespace ervo::os::http
