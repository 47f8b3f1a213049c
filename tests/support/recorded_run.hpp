// Copies of the argv recorder (a Windows test program) placed where a lookup should find them, and the runs they
// recorded.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace ervo::testing {

struct RecordedRun {
  std::string command_line;
  std::vector<std::string> argv;
};

// A fresh folder under the user's temporary folder, removed with everything in it at the end of the test.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    path_ = std::filesystem::path(base) /
            (L"ervo-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
    std::filesystem::create_directories(path_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A copy of the recorder at `location`, recording into its own folder; removed again at the end of the test.
class FakeProgram {
 public:
  explicit FakeProgram(std::filesystem::path location) : location_(std::move(location)) {
    std::filesystem::copy_file(test_program_folder() / ERVO_ARGV_RECORDER, location_,
                               std::filesystem::copy_options::overwrite_existing);
    ::SetEnvironmentVariableW(L"ERVO_RECORD_TO", record_.wstring().c_str());
  }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;
  ~FakeProgram() {
    ::SetEnvironmentVariableW(L"ERVO_RECORD_TO", nullptr);
    std::error_code ignored;
    // A started copy may still be ending; try for a moment before giving up on the removal.
    for (int attempt = 0; attempt < 50 && std::filesystem::exists(location_, ignored); ++attempt) {
      if (std::filesystem::remove(location_, ignored)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The `index`-th run recorded since this copy was placed (0 first), waiting up to 30 s for it. An empty argv
  // means that no run was recorded.
  RecordedRun run(int index = 0) const {
    std::filesystem::path file = record_;
    if (index > 0) file += L"." + std::to_wstring(index);
    for (int waited = 0; waited < 300 && !std::filesystem::exists(file); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(file, std::ios::binary);
    RecordedRun run;
    if (!in) return run;
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded()) return run;
    run.command_line = json.value("command_line", "");
    run.argv = json.value("argv", std::vector<std::string>{});
    return run;
  }

  // Whether a run was recorded in the last `seconds` (for tests that expect none).
  bool ran_within(int seconds) const {
    for (int waited = 0; waited < seconds * 10; ++waited) {
      if (std::filesystem::exists(record_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  const std::filesystem::path& location() const { return location_; }

 private:
  std::filesystem::path location_;
  TemporaryFolder records_;
  std::filesystem::path record_ = records_.path() / L"run.json";
};

}  // namespace ervo::testing
