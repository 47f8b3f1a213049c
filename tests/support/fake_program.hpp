// A fake program placed first on PATH that reports, through a FIFO, its pid, parent pid, session id and arguments.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ervo::testing {

struct FakeRun {
  long pid = 0;
  long parent_pid = 0;
  long session_id = 0;
  std::vector<std::string> arguments;
};

class FakeProgram {
 public:
  // Creates `name` in a fresh directory that is put first on PATH for the lifetime of this object.
  explicit FakeProgram(const std::string& name) {
    char pattern[] = "/tmp/ervo-fake-program-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    fifo_ = directory_ + "/report.fifo";
    ::mkfifo(fifo_.c_str(), 0600);
    const std::string path = directory_ + "/" + name;
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
           << "ppid=$(cut -d' ' -f4 /proc/$$/stat)\n"
           << "printf '%s\\0' \"$$\" \"$ppid\" \"$sid\" \"$@\" > '" << fifo_ << "'\n";
    script.close();
    ::chmod(path.c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    saved_path_ = old_path != nullptr ? old_path : "";
    ::setenv("PATH", (directory_ + ":" + saved_path_).c_str(), 1);
  }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;
  ~FakeProgram() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  const std::string& directory() const { return directory_; }

  // Blocks until one run of the program has reported. An alarm ends a test that would otherwise hang because the
  // program never ran; it is a guard, not a measurement.
  FakeRun next_run() const {
    ::alarm(120);
    const int fd = ::open(fifo_.c_str(), O_RDONLY);
    std::string data;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    ::alarm(0);
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < data.size();) {
      const std::size_t end = data.find('\0', start);
      fields.push_back(data.substr(start, end - start));
      start = end + 1;
    }
    FakeRun run;
    if (fields.size() < 3) return run;
    run.pid = std::stol(fields[0]);
    run.parent_pid = std::stol(fields[1]);
    run.session_id = std::stol(fields[2]);
    run.arguments.assign(fields.begin() + 3, fields.end());
    return run;
  }

 private:
  std::string directory_;
  std::string fifo_;
  std::string saved_path_;
};

}  // namespace ervo::testing
