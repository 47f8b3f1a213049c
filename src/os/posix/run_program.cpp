/*
 * Starts a helper program with posix_spawnp and blocks in waitpid until that child ends, then
 * turns the wait status into an exit code or an error.
 */
#include "os/run_program.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

// The calling process's environment, which POSIX leaves to the program to declare.
extern char** environ;

namespace ervo::os {

Result<int> run_program(std::string_view program, std::span<const std::string> arguments) {
  const std::string name(program);
  if (name.find('\0') != std::string::npos) return fail("nul byte found in provided data");
  std::vector<std::string> texts{name};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of `texts`, which must not grow or change until the spawn
  // has returned.
  std::vector<char*> argv;
  for (std::string& text : texts) {
    if (text.find('\0') != std::string::npos) return fail("nul byte found in provided data");
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error number comes back as the return value, not in errno, so the messages below use
  // `started`.
  const int started = ::posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ);
  if (started == ENOENT) return fail("program not found");
  if (started != 0) return fail(std::string(std::strerror(started)) + " (os error " + std::to_string(started) + ")");
  int status = 0;
  // A signal handler can interrupt the wait; trying again keeps the child from being left
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  }
  if (WIFSIGNALED(status)) return fail(name + " ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace ervo::os
