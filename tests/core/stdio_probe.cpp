// A small program that writes through the line writers, started by stdio_lines_test with prepared descriptors.
//   stdio_probe threads T N   T threads write N lines each to standard output
//   stdio_probe reuse FILE    (started with standard output closed) a file opened afterwards must not get lines
//   stdio_probe flood N       N lines to standard output (a pipe whose reader is gone), then "survived" on stderr
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/stdio_lines.hpp"

int main(int argc, char** argv) {
  using ervo::stdio::write_stderr_line;
  using ervo::stdio::write_stdout_line;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "threads" && argc == 4) {
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, lines] {
        const std::string padding(300 + t * 37, static_cast<char>('a' + t % 26));
        for (int n = 0; n < lines; ++n)
          write_stdout_line("t" + std::to_string(t) + " n" + std::to_string(n) + " " + padding);
      });
    }
    for (auto& worker : workers) worker.join();
    return 0;
  }
  if (mode == "reuse" && argc == 3) {
    ervo::stdio::prepare_standard_streams();
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    write_stdout_line("must not land in the file");
    close(fd);
    return fd == STDOUT_FILENO ? 3 : 0;
  }
  if (mode == "flood" && argc == 3) {
    const int lines = std::atoi(argv[2]);
    for (int n = 0; n < lines; ++n) write_stdout_line("line " + std::to_string(n));
    write_stderr_line("survived");
    return 0;
  }
  return 64;
}
