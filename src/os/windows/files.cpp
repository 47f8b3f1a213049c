#include "os/files.hpp"

#include <windows.h>
// The shell headers need the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include <utility>

#include "os/windows/win32.hpp"

namespace ervo::os {
namespace {

std::unexpected<Error> last_error() { return fail(win32::os_error_text(::GetLastError())); }

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

void close_handle(std::intptr_t& handle) {
  if (handle != -1 && handle != 0) ::CloseHandle(as_handle(handle));
  handle = -1;
}

}  // namespace

Result<bool> create_private_directory(const std::filesystem::path& path) {
  // A folder below the user's temporary folder inherits that folder's ACL, which grants only the user (and the
  // system and administrators) access.
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return last_error();
}

bool is_own_directory(const std::filesystem::path& path) {
  // A junction or symbolic link in the folder's place is not followed; ownership is the parent folder's ACL's
  // matter on Windows, where the temporary folder is the user's own.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::optional<std::filesystem::path> user_state_directory() {
  wchar_t* base = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &base);
  if (FAILED(result) || base == nullptr) {
    if (base != nullptr) ::CoTaskMemFree(base);
    return std::nullopt;
  }
  std::filesystem::path folder(base);
  ::CoTaskMemFree(base);
  return folder;
}

Status make_owner_executable(const std::filesystem::path&) { return {}; }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::UnmapViewOfFile(address_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() {
  if (address_ != nullptr) ::UnmapViewOfFile(address_);
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  // CREATE_NEW never opens an existing file or link; the handle is not inherited by started programs.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return NewFile(reinterpret_cast<std::intptr_t>(handle));
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() { close_handle(handle_); }

void NewFile::close() { close_handle(handle_); }

Status NewFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD piece = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data(), piece, &written, nullptr)) return last_error();
    if (written == 0) return fail(win32::os_error_text(ERROR_DISK_FULL));
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<FileMapping> NewFile::map() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) return last_error();
  FileMapping mapping;
  if (size.QuadPart == 0) return mapping;
  win32::UniqueHandle section(::CreateFileMappingW(as_handle(handle_), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!section.valid()) return last_error();
  const void* address = ::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0);
  if (address == nullptr) return last_error();
  mapping.address_ = address;
  mapping.size_ = static_cast<std::size_t>(size.QuadPart);
  return mapping;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  // No sharing: while one process holds the file open, another's open fails with a sharing violation. The system
  // closes the handle when the process ends, however it ends.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return std::optional<FileLock>();
    return last_error();
  }
  return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle)));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { close_handle(handle_); }

}  // namespace ervo::os
