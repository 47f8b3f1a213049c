#include "os/directory_writer.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

std::unexpected<Error> os_error(DWORD code) { return fail(win32::os_error_text(code)); }

// A name that Windows reads as the file it says: no device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or without an
// extension), no alternate data stream, no reserved or control character, no trailing dot or space (which Windows
// drops, so that two names would meet).
bool is_plain_file_name(std::wstring_view name) {
  if (name.empty() || name.back() == L'.' || name.back() == L' ') return false;
  for (const wchar_t c : name) {
    if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) return false;
  }
  std::wstring stem(name.substr(0, name.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (wchar_t& c : stem) c = static_cast<wchar_t>(::towupper(c));
  static constexpr std::array<std::wstring_view, 4> kDevices{L"CON", L"PRN", L"AUX", L"NUL"};
  if (std::ranges::find(kDevices, stem) != kDevices.end()) return false;
  if (stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) &&
      ((stem[3] >= L'0' && stem[3] <= L'9') || stem[3] == L'\u00B9' || stem[3] == L'\u00B2' || stem[3] == L'\u00B3')) {
    return false;
  }
  return true;
}

class HandleFile final : public WrittenFile {
 public:
  explicit HandleFile(win32::UniqueHandle handle) : handle_(std::move(handle)) {}

  Status write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1U << 30));
      DWORD done = 0;
      if (!::WriteFile(handle_.get(), bytes.data() + written, chunk, &done, nullptr)) {
        return os_error(::GetLastError());
      }
      written += done;
    }
    return {};
  }

  Status close() override {
    HANDLE handle = handle_.release();
    if (handle != nullptr && !::CloseHandle(handle)) return os_error(::GetLastError());
    return {};
  }

 private:
  win32::UniqueHandle handle_;
};

// Opens `path` itself (a reparse point is opened, not followed) and tells whether it is a real directory. The
// attributes are read by name as well: wine reports a host symbolic link as a reparse point only there.
Result<bool> is_real_directory(const std::filesystem::path& path, win32::UniqueHandle* keep = nullptr) {
  const DWORD by_name = ::GetFileAttributesW(path.c_str());
  if (by_name == INVALID_FILE_ATTRIBUTES) return os_error(::GetLastError());
  if ((by_name & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  win32::UniqueHandle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return os_error(::GetLastError());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle.get(), &information)) return os_error(::GetLastError());
  const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                         (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (keep != nullptr) *keep = std::move(handle);
  return directory;
}

class HandleDirectoryWriter final : public DirectoryWriter {
 public:
  HandleDirectoryWriter(std::filesystem::path root, win32::UniqueHandle held)
      : root_(std::move(root)), held_(std::move(held)) {}

  Status make_directories(std::span<const std::string> components, std::size_t count) override {
    std::filesystem::path path = root_;
    for (std::size_t i = 0; i < count; ++i) {
      auto name = checked_name(components[i]);
      if (!name) return std::unexpected(name.error());
      path /= *name;
      if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return os_error(::GetLastError());
      }
      auto directory = is_real_directory(path);
      if (!directory) return std::unexpected(directory.error());
      if (!*directory) return os_error(ERROR_DIRECTORY);
    }
    return {};
  }

  Result<std::unique_ptr<WrittenFile>> create_file(std::span<const std::string> components) override {
    std::filesystem::path path = root_;
    for (std::size_t i = 0; i < components.size(); ++i) {
      auto name = checked_name(components[i]);
      if (!name) return std::unexpected(name.error());
      path /= *name;
      if (i + 1 < components.size()) {
        auto directory = is_real_directory(path);
        if (!directory) return std::unexpected(directory.error());
        if (!*directory) return os_error(ERROR_DIRECTORY);
      }
    }
    // CREATE_NEW fails on anything of that name, a planted link included; no sharing while it is written.
    win32::UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return os_error(::GetLastError());
    return std::make_unique<HandleFile>(std::move(handle));
  }

 private:
  static Result<std::wstring> checked_name(const std::string& component) {
    auto name = win32::to_utf16(component);
    if (!name || !is_plain_file_name(*name)) return os_error(ERROR_INVALID_NAME);
    return name;
  }

  std::filesystem::path root_;
  // Held open without delete sharing, so that the folder cannot be renamed or replaced while files go into it.
  win32::UniqueHandle held_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWriter>> DirectoryWriter::open(const std::filesystem::path& root) {
  win32::UniqueHandle held;
  auto directory = is_real_directory(root, &held);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return os_error(ERROR_DIRECTORY);
  return std::make_unique<HandleDirectoryWriter>(root, std::move(held));
}

}  // namespace ervo::os
