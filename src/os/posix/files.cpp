/*
 * Provides the POSIX side of file work: private directories, checks on folders and files,
 * whole-file reads and replacements, new files that are written, continued and mapped, and lock
 * files. System failures become an Error carrying the errno text. Files are mostly opened first
 * and then checked through the descriptor, so that the check and the later use concern the same
 * file. The owning types hold a descriptor or a mapping that a move takes away from its source,
 * with -1 or null meaning that nothing is owned. Locks are taken with flock on the open file and
 * end when its descriptor is closed.
 */
#include "os/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "os/posix/write_all.hpp"

namespace ervo::os {
namespace {

// Takes the code as a parameter because a close on the way out may overwrite errno; callers that
// clean up first save it. ENOENT gives "No such file or directory (os error 2)".
std::unexpected<Error> os_error(int code) {
  return fail(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

// Resetting the handle to -1 makes a second call do nothing, so an explicit close and a destructor
// can both run.
void close_descriptor(std::intptr_t& handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
  handle = -1;
}

std::optional<std::filesystem::path> absolute_environment_path(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value counts as unset, so the result does not depend on the current
  // directory.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// A lock file must be the user's own and writable by the user alone: another user who owns it or may write it could
// hold it for ever or put something else in its place. Refused with the reason.
Status check_own_lock_file(const struct stat& opened) {
  if (opened.st_uid != ::geteuid()) return fail("it belongs to another user");
  // Reading by others is accepted: modes 0600 and 0644 pass, 0664 is refused.
  if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("others may write it");
  return {};
}

// Opens the lock file at `path` (made user-only when missing), refusing anything but a plain file and what
// check_own_lock_file refuses; a refused file is left as it is.
Result<int> open_lock_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted in its place must not hold the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return os_error(errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int code = errno;
    ::close(fd);
    return os_error(code);
  }
  // Anything but a regular file is reported as EINVAL before its owner and mode are looked at.
  Status usable = S_ISREG(opened.st_mode) ? check_own_lock_file(opened) : Status(os_error(EINVAL));
  if (!usable) {
    ::close(fd);
    return std::unexpected(usable.error());
  }
  return fd;
}

}  // namespace

// True means this call made the directory. False means that something already has the name, which
// may be a file or a link; is_own_directory tells whether it is a directory of this user.
Result<bool> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return os_error(errno);
}

bool is_own_directory(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow a link in the last place, so a link to a directory does not count as
  // one.
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

std::optional<std::filesystem::path> user_runtime_folder() { return absolute_environment_path("XDG_RUNTIME_DIR"); }

std::vector<std::filesystem::path> system_temporary_folders() { return {"/tmp", "/var/tmp"}; }

// Makes the missing parents first by recursion: for /run/a/b with only /run present, a is made and
// then b. Directories that exist already keep their mode.
Status create_private_directories(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return os_error(ENOTDIR);
  }
  // The root is its own parent, which ends the recursion there; a single relative name has no
  // parent at all.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_directories(path.parent_path()); !parent) return parent;
  }
  // EEXIST is accepted because another process may have made the directory since the stat, or the
  // recursion itself did: for "a/b/" the parent is "a/b", the same directory.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

Result<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return os_error(errno);
  // f_bavail counts what unprivileged users may still use, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4,096,000. The cast makes the product 64 bits wide.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// An empty optional means that neither mount flag stands in the way; otherwise the text gives the
// reason. An error means the file system could not be queried.
Result<std::optional<std::string>> blocks_programs(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return os_error(errno);
  if ((info.f_flag & ST_RDONLY) != 0) return std::optional<std::string>("it is on a read-only file system");
  if ((info.f_flag & ST_NOEXEC) != 0) return std::optional<std::string>("it is mounted noexec");
  return std::optional<std::string>();
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A missing file is an empty optional and not an error. The result can be one byte longer than
// `max_bytes`: with a limit of 100, a larger file yields 101 bytes, so a caller that sees more
// than `max_bytes` knows the file is too long.
Result<std::optional<std::string>> read_own_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the reader until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a link.
    if (errno == ELOOP) return fail(path.string() + " is a symbolic link");
    return os_error(errno);
  }
  std::intptr_t handle = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    close_descriptor(handle);
    return os_error(error);
  }
  std::optional<std::string> problem;
  if (!S_ISREG(info.st_mode)) {
    problem = path.string() + " is not a plain file";
  } else if (info.st_uid != ::getuid()) {
    problem = path.string() + " belongs to another user";
  }
  if (problem) {
    close_descriptor(handle);
    return fail(std::move(*problem));
  }
  std::string contents(max_bytes + 1, '\0');
  std::size_t filled = 0;
  // One read may return less than asked for, so reading goes on until the end of the file or a
  // full buffer.
  while (filled < contents.size()) {
    const ssize_t got = ::read(fd, contents.data() + filled, contents.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close_descriptor(handle);
      return os_error(error);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  close_descriptor(handle);
  contents.resize(filled);
  return std::optional<std::string>(std::move(contents));
}

// Readers of `path` see either the old contents or the new ones, never a mixture. The temporary
// file lies in the same folder because rename cannot cross file systems. The result has mode 0600
// whatever the old file had.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  std::string temporary = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return os_error(errno);
  int error = posix::write_all_and_sync(fd, contents);
  // The first error is the one reported; the rename happens only after writing, syncing and
  // closing have all succeeded.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return os_error(error);
  }
  return {};
}

Status make_owner_executable(const std::filesystem::path& path) {
  // Sets the whole mode, so permissions of the group and others are taken away as well.
  if (::chmod(path.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    // The old mapping is released before the new one is taken over, while `size_` still holds its
    // length.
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
  // O_EXCL refuses a name that already exists, even a dangling link, so the file is always a fresh
  // one. It is opened for reading too, which map and read_at need.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  return NewFile(fd);
}

Result<NewFile> NewFile::open_written(const std::filesystem::path& path) { return open_existing(path, false); }

Result<NewFile> NewFile::open_to_continue(const std::filesystem::path& path) { return open_existing(path, true); }

Result<NewFile> NewFile::open_existing(const std::filesystem::path& path, bool writable) {
  // O_NONBLOCK: a FIFO in its place must not hold the open.
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  // From here the object owns the descriptor, and each early return closes it.
  NewFile file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return os_error(errno);
  if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) return os_error(EINVAL);
  // write_all writes at the current position, so without this seek it would overwrite the
  // beginning instead of continuing the file.
  if (writable && ::lseek(fd, 0, SEEK_END) < 0) return os_error(errno);
  return file;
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

// A write may take only part of the bytes: if 6 of 10 are written, the next turn offers the last
// 4. After an error, some of the bytes may already be in the file.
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

Status NewFile::truncate_to(std::uint64_t length) {
  auto size = this->size();
  if (!size) return std::unexpected(size.error());
  // ftruncate would lengthen the file with zeros, so a length beyond the present size is refused.
  if (length > *size) return os_error(EINVAL);
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) != 0) return os_error(errno);
  // ftruncate leaves the position alone. After cutting 100 written bytes to 40, the next write
  // would land at 100 and leave a gap of zeros; the seek puts it at 40.
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(length), SEEK_SET) < 0) return os_error(errno);
  return {};
}

Result<FileMapping> NewFile::map() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return os_error(errno);
  FileMapping mapping;
  // mmap refuses a length of zero, so an empty file gives an empty mapping, which the destructor
  // leaves alone.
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

// pread does not move the file position, so reads can be mixed with write_all. A count below the
// requested size means the end of the file: 20 bytes asked for at offset 90 of a 100-byte file
// give 10.
Result<std::size_t> NewFile::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t total = 0;
  while (total < into.size()) {
    const ssize_t got = ::pread(static_cast<int>(handle_), into.data() + total, into.size() - total,
                                static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

Result<std::uint64_t> NewFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

// An empty optional means that another holder has the lock; an error means that the lock file
// could not be used.
Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path, OnRelease on_release) {
  // A holder removes the file as it lets go; a lock taken on a file that was removed (or replaced) in the meantime
  // guards nothing, so it is taken again on the file that is there now.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    FileLock lock(*fd, path);
    struct stat opened {};
    if (::fstat(*fd, &opened) != 0) return os_error(errno);
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      // Without a path, the destructor only closes the descriptor; the file itself belongs to the
      // current holder and must stay.
      lock.path_.clear();
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return os_error(errno);
    }
    struct stat named {};
    // Device and inode together identify a file. If the holder removed inode 10 and someone else
    // made inode 11 under the same name, a lock on 10 does not match and the loop tries again.
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      // An empty path also stands for a file that is kept, since release then has nothing to
      // remove.
      if (on_release == OnRelease::kKeep) lock.path_.clear();
      return std::optional<FileLock>(std::move(lock));
    }
    // The name may now belong to another process's lock file, so the destructor must not remove
    // it.
    lock.path_.clear();
  }
  return os_error(EAGAIN);
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::exchange(other.path_, {})) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is let go first, together with its file if that is to be removed.
    release();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void FileLock::release() {
  // Removed while still held, so that no other process can have taken the lock on this very file.
  if (handle_ >= 0 && !path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  // Closing the descriptor drops the flock; a second release finds no path and no handle and does
  // nothing.
  close_descriptor(handle_);
}

FileLock::~FileLock() { release(); }

// Any number of holders can share the lock, and an empty optional means that someone holds it
// exclusively. This type never removes the file.
Result<std::optional<SharedFileLock>> SharedFileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  SharedFileLock lock(*fd);
  if (::flock(*fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<SharedFileLock>();
    return os_error(errno);
  }
  return std::optional<SharedFileLock>(std::move(lock));
}

// Converts the lock on the same descriptor. False means that another holder prevents it.
Result<bool> SharedFileLock::try_make_exclusive() {
  const int fd = static_cast<int>(handle_);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int code = errno;
  // A refused conversion has let go of the shared lock already: it is taken again (another shell holds it shared,
  // which never blocks a shared lock).
  ::flock(fd, LOCK_SH | LOCK_NB);
  if (code == EWOULDBLOCK) return false;
  return os_error(code);
}

// Once the lock is no longer exclusive, others can take it shared again.
void SharedFileLock::make_shared() { ::flock(static_cast<int>(handle_), LOCK_SH | LOCK_NB); }

SharedFileLock& SharedFileLock::operator=(SharedFileLock&& other) noexcept {
  if (this != &other) {
    close_descriptor(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SharedFileLock::~SharedFileLock() { close_descriptor(handle_); }

}  // namespace ervo::os
