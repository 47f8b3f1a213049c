/*
 * Writes a buffer to a file by one of two routes that share the mode choice and the write-and-sync
 * helper. One creates the target itself exclusively; the other fills a temporary file and renames
 * it over the target. Both remove the file they created when a later step fails, and report the
 * first error met.
 */
#include "os/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/posix/write_all.hpp"

namespace ervo::os {
namespace {

std::string failure(const std::filesystem::path& path, std::string_view action, int error) {
  return "cannot " + std::string(action) + " " + path.string() + ": " + std::strerror(error) + " (os error " +
         std::to_string(error) + ")";
}

mode_t mode_for(FileAccess access) { return access == FileAccess::kOwnerOnly ? 0600 : 0644; }

Status write_exclusively(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
  // The process's umask still applies to this mode: 0644 under a umask of 077 gives 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_for(access));
  if (fd < 0) {
    if (errno == EEXIST) return fail(path.string() + " already exists; use --force to replace it");
    return fail(failure(path, "create", errno));
  }
  const int error = posix::write_all_and_sync(fd, contents);
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  if (error != 0 || close_error != 0) {
    ::unlink(path.c_str());
    return fail(failure(path, "write", error != 0 ? error : close_error));
  }
  return {};
}

Status write_by_rename(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
  std::string temporary = path.string() + ".tmp-XXXXXX";
  // mkostemp overwrites the six X's in place, so `temporary` then holds the real name for the
  // rename and the unlink.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(failure(path, "create a temporary file beside", errno));
  // mkostemp creates the file as 0600; fchmod sets the wanted mode exactly, whatever the umask.
  int error = ::fchmod(fd, mode_for(access)) == 0 ? 0 : errno;
  if (error == 0) error = posix::write_all_and_sync(fd, contents);
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  if (error == 0) error = close_error;
  // The rename waits until the contents are synced and closed without error, so an earlier failure
  // leaves the old file as it was.
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(failure(path, "write", error));
  }
  return {};
}

}  // namespace

Status write_whole_file(const std::filesystem::path& path, std::string_view contents, FileAccess access,
                        ExistingFile existing) {
  if (existing == ExistingFile::kRefuse) return write_exclusively(path, contents, access);
  return write_by_rename(path, contents, access);
}

}  // namespace ervo::os
