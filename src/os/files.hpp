// The file operations the self-updater needs, portable declarations implemented once per platform
// (src/os/posix/files.cpp, src/os/windows/...). Errors carry the operating system's message followed by
// " (os error N)". Every function may run on any thread; the updater calls them on its worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/error.hpp"

namespace ervo::os {

// Creates `path` as a new directory that only the user may enter (0700 on POSIX; on Windows, the user's default
// private ACL of the parent). True when it was made, false when something of that name exists already.
Result<bool> create_private_directory(const std::filesystem::path& path);

// Whether `path` is a directory (not a link to one) that belongs to the user running this process.
bool is_own_directory(const std::filesystem::path& path);

// The user's runtime folder ($XDG_RUNTIME_DIR when it is set and absolute); nothing on Windows, which has none.
std::optional<std::filesystem::path> user_runtime_folder();

// The system's shared temporary folders after the user's own: "/tmp" and "/var/tmp" on Linux; none on Windows.
std::vector<std::filesystem::path> system_temporary_folders();

// Creates `path` and its missing parents, each new one user-only (0700 on POSIX). Success when it is a directory.
Status create_private_directories(const std::filesystem::path& path);

// The bytes free for this user on the file system of `folder`.
Result<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// Why a program written into `folder` could not be run from it, read from the file system's flags: "it is mounted
// noexec" or "it is on a read-only file system"; nothing when neither holds. Errors: the folder cannot be read.
Result<std::optional<std::string>> blocks_programs(const std::filesystem::path& folder);

// Whether `path` is a regular file, not a link (the link itself is looked at).
bool is_plain_file(const std::filesystem::path& path);

// Reads a small file that the application keeps in a folder of its own: only a plain file (a link in its place is
// not followed) of the user running this process (on Windows, where the user's own folders' ACLs decide who may
// write there, only plain and not a reparse point). Reads at most `max_bytes` + 1 bytes, so that a caller tells a
// longer file by its length. Nothing when no entry of that name exists. Errors: "PATH is a symbolic link",
// "PATH is not a plain file", "PATH belongs to another user", or the system's message.
Result<std::optional<std::string>> read_own_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `contents` into a new user-only file beside `path`, flushes it to the disk and renames it over `path`:
// a reader sees the old file or the new one, never a part of either, and whatever was in its place (a link too) is
// replaced, never written through. A failure leaves no temporary file.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view contents);

// Marks `path` executable by its owner (chmod 0700 on POSIX; nothing on Windows, where the extension decides).
Status make_owner_executable(const std::filesystem::path& path);

// A read-only view of a whole file, mapped into memory; unmapped when destroyed. An empty file gives an empty view.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(address_), size_}; }

 private:
  friend class NewFile;
  const void* address_ = nullptr;
  std::size_t size_ = 0;
};

// A file created new for writing: never an existing file, never through a link; readable and writable by the user
// only. Not inherited by started programs. Closed when destroyed.
class NewFile {
 public:
  static Result<NewFile> create(const std::filesystem::path& path);
  // Opens, for reading only, a file that this user wrote earlier: a plain file (not a link) of the user's.
  static Result<NewFile> open_written(const std::filesystem::path& path);
  // Opens, for reading and writing, a file that this user wrote earlier (as open_written), to write on where it
  // ends: a download that goes on in a later run.
  static Result<NewFile> open_to_continue(const std::filesystem::path& path);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Appends `bytes` (all of them, or an error such as a full disk).
  Status write_all(std::span<const std::uint8_t> bytes);
  // Cuts the file to `length` bytes (at most its size); the next write_all() appends there.
  Status truncate_to(std::uint64_t length);
  // Maps what was written so far, read-only, from this same open file.
  Result<FileMapping> map() const;
  // Reads up to `into.size()` bytes at `offset` (fewer only at the end of the file; 0 at or past it).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;
  // The file's size now.
  Result<std::uint64_t> size() const;
  // Closes the file now (a mapping made from it stays valid).
  void close();

 private:
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  // A plain file of this user's that exists, opened for reading, and for writing at its end when `writable`.
  static Result<NewFile> open_existing(const std::filesystem::path& path, bool writable);
  std::intptr_t handle_ = -1;  // the native descriptor or handle
};

// An exclusive lock on a file, held until the object is destroyed or the process ends (also when it is killed). The
// file is made (user-only) when missing; anything but a plain file in its place (a link, a directory) is refused, and
// so (POSIX) is a file of another user's or one that others may write ("it belongs to another user", "others may
// write it"): whoever else can hold or replace it could keep this user's shells from ever taking it.
// The holder removes the file when it releases the lock (unless told to keep it); a process killed while holding it
// leaves the file, which the next holder takes over and removes.
class FileLock {
 public:
  enum class OnRelease { kRemove, kKeep };

  // The lock when it was free, nothing when another process holds it.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                     OnRelease on_release = OnRelease::kRemove);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void release();
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

// A lock that many processes hold at once (each running shell of one installation holds it shared), and that one of
// them may turn exclusive while no other holds it. The file is made (user-only) when missing and kept; the same
// files are refused as by FileLock. Held until destroyed or the process ends.
class SharedFileLock {
 public:
  // The shared lock; nothing when a process holds it exclusively.
  static Result<std::optional<SharedFileLock>> try_acquire(const std::filesystem::path& path);

  // True, the lock now exclusive, when no other process holds it; false, the lock shared again, when one does.
  Result<bool> try_make_exclusive();
  // Shared again (after an exclusive turn that led nowhere), so that other holders may come.
  void make_shared();

  SharedFileLock(SharedFileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  SharedFileLock& operator=(SharedFileLock&& other) noexcept;
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;
  ~SharedFileLock();

 private:
  explicit SharedFileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace ervo::os
