// Starts a program for the start-up benchmark, writing the instant just before execve to a descriptor:
//
//   ervo_exec_probe FD MAIN_PROBE PROGRAM [ARG...]
//
// writes "exec <CLOCK_MONOTONIC nanoseconds>\n" to FD and executes PROGRAM with the main() probe MAIN_PROBE
// preloaded (it writes its own line to FD), so that the benchmark counts from the moment the operating system
// starts loading the program. The probe is set here and not by the caller, so that this program is not probed.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: ervo_exec_probe FD MAIN_PROBE PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const int fd = std::atoi(argv[1]);
  if (setenv("ERVO_BENCH_MAIN_FD", argv[1], 1) != 0 || setenv("LD_PRELOAD", argv[2], 1) != 0) return 2;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string line =
      "exec " + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
  execv(argv[3], argv + 3);
  std::perror("ervo_exec_probe: execv");
  return 127;
}
