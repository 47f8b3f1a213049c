#include "os/files.hpp"

#include <windows.h>

#include <string>
#include <utility>

#include "os/random.hpp"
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

std::optional<std::filesystem::path> user_runtime_folder() { return std::nullopt; }

std::vector<std::filesystem::path> system_temporary_folders() { return {}; }

Status create_private_directories(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return fail(win32::os_error_text(ERROR_DIRECTORY));
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_directories(path.parent_path()); !parent) return parent;
  }
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
  return {};
}

Result<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return last_error();
  return static_cast<std::uint64_t>(available.QuadPart);
}

Result<std::optional<std::string>> blocks_programs(const std::filesystem::path& folder) {
  // Windows has no mount flag that stops programs; a folder that cannot be written fails when the update folder
  // is made in it.
  if (::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return last_error();
  return std::optional<std::string>();
}

bool is_plain_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

Result<std::optional<std::string>> read_own_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused; a folder cannot be opened this way.
  win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return fail(win32::os_error_text(code));
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) return last_error();
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(path.string() + " is a symbolic link");
  }
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(path.string() + " is not a plain file");
  }
  std::string contents(max_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < contents.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), contents.data() + filled, static_cast<DWORD>(contents.size() - filled), &got,
                    nullptr)) {
      return last_error();
    }
    if (got == 0) break;
    filled += got;
  }
  contents.resize(filled);
  return std::optional<std::string>(std::move(contents));
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  std::uint8_t random[8] = {};
  if (auto drawn = fill_random(random); !drawn) return drawn;
  std::wstring temporary = path.wstring() + L".tmp-";
  for (const std::uint8_t byte : random) temporary += static_cast<wchar_t>(L'a' + byte % 26);
  {
    win32::UniqueHandle file(
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    DWORD written = 0;
    const bool ok = ::WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                    written == contents.size() && ::FlushFileBuffers(file.get());
    if (!ok) {
      const DWORD code = ::GetLastError();
      file.reset();
      ::DeleteFileW(temporary.c_str());
      return fail(win32::os_error_text(code));
    }
  }
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return fail(win32::os_error_text(code));
  }
  return {};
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

Result<NewFile> NewFile::open_written(const std::filesystem::path& path) { return open_existing(path, false); }

Result<NewFile> NewFile::open_to_continue(const std::filesystem::path& path) { return open_existing(path, true); }

Result<NewFile> NewFile::open_existing(const std::filesystem::path& path, bool writable) {
  HANDLE handle = ::CreateFileW(
      path.c_str(), writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  NewFile file(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return last_error();
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail(win32::os_error_text(ERROR_INVALID_PARAMETER));
  }
  LARGE_INTEGER zero{};
  if (writable && !::SetFilePointerEx(handle, zero, nullptr, FILE_END)) return last_error();
  return file;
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

Status NewFile::truncate_to(std::uint64_t length) {
  auto size = this->size();
  if (!size) return std::unexpected(size.error());
  if (length > *size) return fail(win32::os_error_text(ERROR_INVALID_PARAMETER));
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFilePointerEx(as_handle(handle_), at, nullptr, FILE_BEGIN)) return last_error();
  if (!::SetEndOfFile(as_handle(handle_))) return last_error();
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

Result<std::size_t> NewFile::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t total = 0;
  while (total < into.size()) {
    const std::size_t left = into.size() - total;
    const DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    OVERLAPPED at{};
    const std::uint64_t position = offset + total;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), into.data() + total, piece, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

Result<std::uint64_t> NewFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path, OnRelease on_release) {
  // No sharing: while one process holds the file open, another's open fails with a sharing violation. The system
  // closes the handle when the process ends, however it ends, and the file goes with its last handle.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return std::optional<FileLock>();
    return last_error();
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    return fail(win32::os_error_text(code));
  }
  // A link or folder in its place is left as it is.
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(handle);
    return fail(win32::os_error_text(ERROR_INVALID_PARAMETER));
  }
  return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle),
                                          on_release == OnRelease::kKeep ? std::filesystem::path() : path));
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::exchange(other.path_, {})) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void FileLock::release() {
  // Marked for deletion only now: while a deletion is pending, another process's open would fail with "access
  // denied" instead of the sharing violation that says "held".
  if (handle_ != -1 && !path_.empty()) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(as_handle(handle_), FileDispositionInfo, &disposition, sizeof disposition);
  }
  path_.clear();
  close_handle(handle_);
}

FileLock::~FileLock() { release(); }

namespace {

// The whole file's range, for LockFileEx and UnlockFileEx.
constexpr DWORD kWholeRange = MAXDWORD;

bool lock_range(HANDLE handle, DWORD flags) {
  OVERLAPPED at{};
  return ::LockFileEx(handle, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, kWholeRange, kWholeRange, &at) != 0;
}

}  // namespace

Result<std::optional<SharedFileLock>> SharedFileLock::try_acquire(const std::filesystem::path& path) {
  // Opened shared (every shell of the installation holds it); the byte-range lock says shared or exclusive.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  SharedFileLock lock(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return last_error();
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail(win32::os_error_text(ERROR_INVALID_PARAMETER));
  }
  if (lock_range(handle, 0)) return std::optional<SharedFileLock>(std::move(lock));
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<SharedFileLock>();
  return last_error();
}

Result<bool> SharedFileLock::try_make_exclusive() {
  HANDLE handle = as_handle(handle_);
  OVERLAPPED at{};
  ::UnlockFileEx(handle, 0, kWholeRange, kWholeRange, &at);
  if (lock_range(handle, LOCKFILE_EXCLUSIVE_LOCK)) return true;
  const DWORD code = ::GetLastError();
  // Another shell holds it shared, which never blocks a shared lock: this one's is taken again.
  lock_range(handle, 0);
  if (code == ERROR_LOCK_VIOLATION) return false;
  return fail(win32::os_error_text(code));
}

void SharedFileLock::make_shared() {
  OVERLAPPED at{};
  ::UnlockFileEx(as_handle(handle_), 0, kWholeRange, kWholeRange, &at);
  lock_range(as_handle(handle_), 0);
}

SharedFileLock& SharedFileLock::operator=(SharedFileLock&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// Closing the handle lets go of its locks.
SharedFileLock::~SharedFileLock() { close_handle(handle_); }

}  // namespace ervo::os
