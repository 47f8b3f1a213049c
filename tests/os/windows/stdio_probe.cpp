// A Windows test program that writes through the line writers, started by standard_streams_test with prepared
// standard handles.
//   stdio_probe threads T N   T threads write N lines each to standard output
//   stdio_probe exact         one line holding a carriage return, a line feed and non-ASCII text
//   stdio_probe flood N       N lines to standard output, then "survived" on standard error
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
        const std::string padding(static_cast<std::size_t>(300 + t * 37), static_cast<char>('a' + t % 26));
        for (int n = 0; n < lines; ++n)
          write_stdout_line("t" + std::to_string(t) + " n" + std::to_string(n) + " " + padding);
      });
    }
    for (auto& worker : workers) worker.join();
    return 0;
  }
  if (mode == "exact") {
    write_stdout_line("[bench] {\"phase\":\"launch\",\"url\":\"caf\xc3\xa9\"}");
    write_stdout_line("a\rb\nc");
    return 0;
  }
  if (mode == "flood" && argc == 3) {
    const int lines = std::atoi(argv[2]);
    for (int n = 0; n < lines; ++n) write_stdout_line("line " + std::to_string(n));
    write_stderr_line("survived");
    return 0;
  }
  return 64;
}
