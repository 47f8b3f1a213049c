// A fresh folder below the temporary folder, for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace ervo::testing {

class ScratchFolder {
 public:
  // `name` starts the folder's name ("ervo-files-test"); a random number ends it.
  explicit ScratchFolder(std::string_view name) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ervo::testing
