// A preloaded library for the start-up benchmark that reports the instant at which a program's main() is entered,
// without any change to the program: it wraps the C library's start routine, which receives main() after the
// dynamic loader has loaded and relocated every library and run their initialisers.
//
//   LD_PRELOAD=libervo_main_probe.so ERVO_BENCH_MAIN_FD=FD program
//
// writes "main <CLOCK_MONOTONIC nanoseconds>\n" to FD and closes it, then removes both variables from the
// environment so that the processes the program starts (the web engine's) are not probed.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" char** environ;

namespace {

using Main = int (*)(int, char**, char**);
Main g_main = nullptr;

int probed_main(int argc, char** argv, char** /*envp*/) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (const char* fd_text = std::getenv("ERVO_BENCH_MAIN_FD")) {
    const int fd = std::atoi(fd_text);
    const std::string line =
        "main " + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
      // The benchmark sees the missing line; the program runs on.
    }
    close(fd);
  }
  unsetenv("ERVO_BENCH_MAIN_FD");
  unsetenv("LD_PRELOAD");
  return g_main(argc, argv, environ);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __libc_start_main(Main main, int argc, char** argv,
                                                                        void (*init)(), void (*fini)(),
                                                                        void (*rtld_fini)(), void* stack_end) {
  using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
  const auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
  g_main = main;
  return real(probed_main, argc, argv, init, fini, rtld_fini, stack_end);
}
