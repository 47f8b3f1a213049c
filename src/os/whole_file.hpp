// Writing a file as a whole, with the access rights a key file needs.
#pragma once

#include <filesystem>
#include <string_view>

#include "os/error.hpp"

namespace ervo::os {

enum class FileAccess {
  kOwnerOnly,      // read and write for the owner only (0600 on POSIX): secret keys
  kEveryoneReads,  // readable by everyone (0644 on POSIX): public keys, signatures
};

enum class ExistingFile {
  kRefuse,   // the file is created exclusively; any existing entry (a dangling symbolic link too) makes it fail
  kReplace,  // a temporary file beside it is written and then renamed over it, so readers never see a partial file
};

// Writes `contents` to `path`, flushed to disk before it returns success. A failed write leaves no partial file. The
// error message names the path and the system's reason. Any thread.
Status write_whole_file(const std::filesystem::path& path, std::string_view contents, FileAccess access,
                        ExistingFile existing);

}  // namespace ervo::os
