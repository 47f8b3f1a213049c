// The line writers in a real process: whole lines under concurrency, a closed standard output, a gone reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifndef ERVO_STDIO_PROBE
#error "ERVO_STDIO_PROBE must name the probe executable"
#endif

namespace {

// Each test starts the probe executable as a child process with a chosen standard output, then
// judges its wait status and captured text. run_probe creates the pipes, forks, rewires the
// child's descriptors and executes the probe; read_all drains the pipes before the child is
// reaped. A status still at -1 does not count as a normal exit, so the tests check WIFEXITED
// before WEXITSTATUS.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which a pipe reports only once all its write ends are closed; a read
// error also ends the loop and keeps the text so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Runs the probe. `stdout_mode`: "pipe" (read by us), "closed" (descriptor 1 closed), "gone" (a pipe whose read end
// is closed before the probe starts). Standard error is always read by us.
Outcome run_probe(const std::vector<std::string>& arguments, const std::string& stdout_mode) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  if (stdout_mode == "gone") close(out_pipe[0]);
  const pid_t child = fork();
  if (child == 0) {
    // An ignored SIGPIPE would survive execv, and the gone-reader test could then pass without the
    // probe handling the signal itself.
    signal(SIGPIPE, SIG_DFL);  // as a fresh process would start
    dup2(err_pipe[1], STDERR_FILENO);
    if (stdout_mode == "closed") {
      close(STDOUT_FILENO);
    } else {
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (stdout_mode != "gone") close(out_pipe[0]);
    std::vector<char*> argv;
    std::string program = ERVO_STDIO_PROBE;
    // execv takes mutable char pointers, so they point into local strings that must stay alive and
    // unchanged until the call.
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails; _exit skips the exit handlers inherited from the test process.
    _exit(127);
  }
  // While the parent holds a write end, read_all would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome outcome;
  if (stdout_mode != "gone") {
    outcome.out = read_all(out_pipe[0]);
    close(out_pipe[0]);
  }
  outcome.err = read_all(err_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = status;
  return outcome;
}

TEST(StdioLines, LinesFromManyThreadsNeverInterleave) {
  const int threads = 8;
  const int lines = 400;
  const Outcome outcome = run_probe({"threads", std::to_string(threads), std::to_string(lines)}, "pipe");
  ASSERT_TRUE(WIFEXITED(outcome.status));
  ASSERT_EQ(WEXITSTATUS(outcome.status), 0);
  ASSERT_FALSE(outcome.out.empty());
  ASSERT_EQ(outcome.out.back(), '\n');

  std::map<int, int> next_line;
  std::istringstream stream(outcome.out);
  std::string line;
  int total = 0;
  const std::regex shape(R"(t(\d+) n(\d+) ([a-z]+))");
  while (std::getline(stream, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line.substr(0, 80);
    const int t = std::stoi(match[1]);
    // The probe pads thread t's lines with 300 + t * 37 letters, so thread 3 must show 411.
    EXPECT_EQ(match[3].length(), static_cast<std::size_t>(300 + t * 37));
    EXPECT_EQ(std::stoi(match[2]), next_line[t]++) << "lines of one thread stay in order";
    ++total;
  }
  EXPECT_EQ(total, threads * lines);
}

// open returns the lowest free descriptor, so with 1 closed the file could become standard output;
// the probe exits with 3 if it does.
TEST(StdioLines, ClosedStandardOutputIsNotReusedByALaterFile) {
  char path[] = "/tmp/ervo-stdio-reuse-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const Outcome outcome = run_probe({"reuse", path}, "closed");
  std::ifstream file(path);
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  unlink(path);
  ASSERT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << "the file took descriptor 1";
  EXPECT_EQ(content, "");
}

TEST(StdioLines, AReaderThatWentAwayDoesNotKillTheWriter) {
  const Outcome outcome = run_probe({"flood", "2000"}, "gone");
  ASSERT_TRUE(WIFEXITED(outcome.status)) << "ended by signal "
                                         << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0);
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
  EXPECT_EQ(outcome.err, "survived\n");
}

TEST(StdioLines, ClosedStandardOutputDropsLinesSilently) {
  const Outcome outcome = run_probe({"flood", "50"}, "closed");
  ASSERT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
  EXPECT_EQ(outcome.err, "survived\n");
}

}  // namespace
