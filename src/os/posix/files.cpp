#include "os/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace ervo::os {
namespace {

std::unexpected<Error> os_error(int code) {
  return fail(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

void close_descriptor(std::intptr_t& handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
  handle = -1;
}

std::optional<std::filesystem::path> absolute_environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

Result<bool> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return os_error(errno);
}

bool is_own_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

std::optional<std::filesystem::path> user_state_directory() {
  if (auto runtime = absolute_environment_path("XDG_RUNTIME_DIR")) return runtime;
  if (auto data = absolute_environment_path("XDG_DATA_HOME")) return data;
  if (auto home = absolute_environment_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

Status make_owner_executable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(const_cast<void*>(address_), size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() {
  if (address_ != nullptr) ::munmap(const_cast<void*>(address_), size_);
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close_descriptor(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() { close_descriptor(handle_); }

void NewFile::close() { close_descriptor(handle_); }

Status NewFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write that makes no progress (a full disk reports ENOSPC on the next call) must not spin.
    if (written == 0) return os_error(ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<FileMapping> NewFile::map() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return os_error(errno);
  FileMapping mapping;
  if (info.st_size == 0) return mapping;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, static_cast<int>(handle_), 0);
  if (address == MAP_FAILED) return os_error(errno);
  // The signature check reads the file once from start to end.
  ::madvise(address, size, MADV_SEQUENTIAL);
  mapping.address_ = address;
  mapping.size_ = size;
  return mapping;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return os_error(errno);
  }
  return std::optional<FileLock>(std::move(lock));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_descriptor(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { close_descriptor(handle_); }

}  // namespace ervo::os
