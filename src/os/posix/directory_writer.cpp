/*
 * Writes files beneath one root directory, which is opened once and then addressed through its
 * descriptor, so renaming the root later does not redirect the writes. Callers open the root, make
 * a file's parent directories, then create, write and close the file; creating a file makes no
 * directories. Paths come as lists of components joined with slashes.
 */
#include "os/directory_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ervo::os {
namespace {

std::unexpected<Error> os_error(int code) {
  return fail(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

// {a, b, c} with count 2 gives a/b. `count` must not exceed the number of components.
std::string join(std::span<const std::string> components, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (!joined.empty()) joined += '/';
    joined += components[i];
  }
  return joined;
}

class DescriptorFile final : public WrittenFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  ~DescriptorFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DescriptorFile(const DescriptorFile&) = delete;
  DescriptorFile& operator=(const DescriptorFile&) = delete;

  Status write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t result = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (result < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      written += static_cast<std::size_t>(result);
    }
    return {};
  }

  Status close() override {
    const int result = ::close(fd_);
    // Forgotten even when close failed: Linux has released the number by then, and a second close
    // in the destructor could hit a descriptor opened since.
    fd_ = -1;
    if (result != 0) return os_error(errno);
    return {};
  }

 private:
  int fd_;
};

class DescriptorDirectoryWriter final : public DirectoryWriter {
 public:
  explicit DescriptorDirectoryWriter(int fd) : root_fd_(fd) {}
  ~DescriptorDirectoryWriter() override { ::close(root_fd_); }
  DescriptorDirectoryWriter(const DescriptorDirectoryWriter&) = delete;
  DescriptorDirectoryWriter& operator=(const DescriptorDirectoryWriter&) = delete;

  Status make_directories(std::span<const std::string> components, std::size_t count) override {
    // Works from the outermost directory inwards, as mkdirat makes only the last component: {a, b}
    // with count 2 makes a, then a/b.
    for (std::size_t i = 1; i <= count; ++i) {
      const std::string relative = join(components, i);
      if (::mkdirat(root_fd_, relative.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
      // EEXIST says only that the name is taken; a file or symbolic link found there ends the walk
      // with ENOTDIR.
      struct stat status {};
      if (::fstatat(root_fd_, relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
      if (!S_ISDIR(status.st_mode)) return os_error(ENOTDIR);
    }
    return {};
  }

  Result<std::unique_ptr<WrittenFile>> create_file(std::span<const std::string> components) override {
    const std::string relative = join(components, components.size());
    // O_EXCL turns an existing name into an error, so no earlier file is overwritten.
    const int fd = ::openat(root_fd_, relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    return std::make_unique<DescriptorFile>(fd);
  }

 private:
  int root_fd_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWriter>> DirectoryWriter::open(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return std::make_unique<DescriptorDirectoryWriter>(fd);
}

}  // namespace ervo::os
