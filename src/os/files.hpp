// The file operations the self-updater needs, portable declarations implemented once per platform
// (src/os/posix/files.cpp, src/os/windows/...). Errors carry the operating system's message followed by
// " (os error N)". Every function may run on any thread; the updater calls them on its worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "os/error.hpp"

namespace ervo::os {

// Creates `path` as a new directory that only the user may enter (0700 on POSIX; on Windows, the user's default
// private ACL of the parent). True when it was made, false when something of that name exists already.
Result<bool> create_private_directory(const std::filesystem::path& path);

// Whether `path` is a directory (not a link to one) that belongs to the user running this process.
bool is_own_directory(const std::filesystem::path& path);

// The user's runtime folder ($XDG_RUNTIME_DIR when it is set and absolute), else the user's data folder
// ($XDG_DATA_HOME, or ~/.local/share); on Windows LocalAppData. Nothing when neither is known.
std::optional<std::filesystem::path> user_state_directory();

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

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Appends `bytes` (all of them, or an error such as a full disk).
  Status write_all(std::span<const std::uint8_t> bytes);
  // Maps what was written so far, read-only, from this same open file.
  Result<FileMapping> map() const;
  // Closes the file now (a mapping made from it stays valid).
  void close();

 private:
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // the native descriptor or handle
};

// An exclusive advisory lock on a file, held until the object is destroyed or the process ends (also when it is
// killed). The file is made (user-only) when missing; a link in its place is refused.
class FileLock {
 public:
  // The lock when it was free, nothing when another process holds it.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace ervo::os
