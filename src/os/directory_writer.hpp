// Writing files below one directory without ever following a link out of it (ZIP extraction into the update
// folder). Linux: every step relative to the directory's open descriptor, O_NOFOLLOW and O_EXCL. Windows: the
// directory held open, each component checked to be a real directory (no reparse point: no junction or symbolic
// link), files made with CREATE_NEW without following reparse points, and names that Windows would read as
// something else (devices such as CON or NUL, alternate data streams after ':', trailing dots or spaces, reserved
// characters) refused. Errors carry the system's message and " (os error N)". Any thread (the update worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace ervo::os {

// A file created new below the directory; closed when destroyed.
class WrittenFile {
 public:
  virtual ~WrittenFile() = default;
  // Appends all of `bytes`.
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  // Closes the file now, so that a failing close (data that did not reach the disk) is seen.
  virtual Status close() = 0;
};

class DirectoryWriter {
 public:
  virtual ~DirectoryWriter() = default;

  // Opens `root`, which must be a directory itself (not a link to one).
  static Result<std::unique_ptr<DirectoryWriter>> open(const std::filesystem::path& root);

  // Makes the directories components[0], components[0]/components[1], ... up to `count` of them, keeping those that
  // exist as real directories and failing on anything else in their place. Components are UTF-8 names, each one
  // path element (no separators, never "." or "..": the caller has checked).
  virtual Status make_directories(std::span<const std::string> components, std::size_t count) = 0;

  // Creates the file named by `components` (its directories must exist), user-only, never an existing file and
  // never through a link.
  virtual Result<std::unique_ptr<WrittenFile>> create_file(std::span<const std::string> components) = 0;
};

}  // namespace ervo::os
