// Starting programs without a shell: lookup, argument passing, error messages, no zombie, no disturbed children.
#include "os/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_program.hpp"

namespace {

using ervo::os::spawn_detached;
using ervo::testing::FakeProgram;

// waitpid fails with ECHILD only when there is no child at all. A running child gives 0, and an
// ended one gives its pid and is reaped by this very call.
bool has_no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A shell would drop the empty argument, expand $HOME, strip the quotes and split at the
// semicolon. The comparison is of whole lists, so order and count matter as well.
TEST(SpawnDetached, PassesEachArgumentAsOneWithoutAShell) {
  FakeProgram fake("ervo-fake-tool");
  const std::vector<std::string> arguments{"a b", "", "$HOME", "'quoted' \"double\"", "x;y|z", "\xc3\xa9"};
  ASSERT_TRUE(spawn_detached("ervo-fake-tool", arguments));
  const auto run = fake.next_run();
  EXPECT_EQ(run.arguments, arguments);
}

// Two conditions together: the program has another parent, and no process used on the way to it
// remains for us to wait for.
TEST(SpawnDetached, LeavesNoZombieAndIsNotOurChild) {
  FakeProgram fake("ervo-fake-tool");
  ASSERT_TRUE(spawn_detached("ervo-fake-tool", std::vector<std::string>{"x"}));
  const auto run = fake.next_run();
  EXPECT_NE(run.parent_pid, ::getpid());
  EXPECT_TRUE(has_no_children());
}

// A child of ours that has already ended must still be ours to reap afterwards.
TEST(SpawnDetached, DoesNotReapOtherChildren) {
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // buffered output a second time.
  if (other == 0) ::_exit(7);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so it is certainly collectable while
  // spawn_detached runs. A wait for just any child in there would take it, and the waitpid below
  // would then fail.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

  FakeProgram fake("ervo-fake-tool");
  ASSERT_TRUE(spawn_detached("ervo-fake-tool", std::vector<std::string>{}));
  fake.next_run();

  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// getsid(0) is the session of the test itself, which a started program inherits unless new_session
// is set.
TEST(SpawnDetached, NewSessionOnlyWhenAsked) {
  FakeProgram fake("ervo-fake-tool");
  ASSERT_TRUE(spawn_detached("ervo-fake-tool", std::vector<std::string>{}));
  EXPECT_EQ(fake.next_run().session_id, ::getsid(0));

  ASSERT_TRUE(spawn_detached("ervo-fake-tool", std::vector<std::string>{}, {.new_session = true}));
  const auto detached = fake.next_run();
  EXPECT_NE(detached.session_id, ::getsid(0));
  EXPECT_TRUE(has_no_children());
}

// name becomes part of the test's name, so it must be unique and consist of letters, digits and
// underscores.
struct ErrorCase {
  const char* name;
  std::string program;
  std::vector<std::string> arguments;
  std::string message;
};

class SpawnErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SpawnErrors, ReportTheMessageAndStartNothing) {
  FakeProgram fake("ervo-fake-tool");
  // A file that exists but may not be executed, for the operating-system error.
  const std::string not_executable = fake.directory() + "/not-executable";
  // A file made by ofstream gets no execute permission. The temporary stream is closed at the end
  // of this statement, before the start is tried.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  const ErrorCase& c = GetParam();
  // The folder is known only at run time, so the table holds a marker that is replaced here.
  const std::string program = c.program == "<not-executable>" ? not_executable : c.program;
  auto started = spawn_detached(program, c.arguments);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, c.message);
  EXPECT_TRUE(has_no_children());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SpawnErrors,
    testing::Values(
        ErrorCase{"not_on_path", "ervo-no-such-program-anywhere", {}, "program not found"},
        ErrorCase{"empty_name", "", {}, "program not found"},
        ErrorCase{
            "nul_in_argument", "ervo-fake-tool", {std::string("https://a\0b", 11)}, "nul byte found in provided data"},
        ErrorCase{"nul_in_program", std::string("ervo-fake\0tool", 14), {}, "nul byte found in provided data"},
        ErrorCase{"nul_checked_before_lookup",
                  "ervo-no-such-program-anywhere",
                  {std::string("\0", 1)},
                  "nul byte found in provided data"},
        ErrorCase{"missing_path", "/nonexistent/ervo-tool", {}, "No such file or directory (os error 2)"},
        ErrorCase{"not_executable", "<not-executable>", {}, "Permission denied (os error 13)"}),
    [](const testing::TestParamInfo<ErrorCase>& param_info) { return std::string(param_info.param.name); });

// Both folders hold a program of the same name, so only the order on PATH decides which is found.
TEST(FindProgram, TakesTheFirstExecutableOnPath) {
  FakeProgram first("ervo-fake-tool");
  FakeProgram second("ervo-fake-tool");  // now first on PATH
  auto found = ervo::os::find_program("ervo-fake-tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, second.directory() + "/ervo-fake-tool");
}

}  // namespace

namespace {

// The started program's identity names it while it runs, and no longer once it has ended; an identity with another
// start time (a reused id) never counts.
TEST(SpawnDetached, GivesTheIdentityOfTheStartedProgram) {
  std::optional<ervo::os::ProcessIdentity> started;
  ASSERT_TRUE(spawn_detached("sleep", std::vector<std::string>{"600"}, {.started = &started}));
  ASSERT_TRUE(started);
  EXPECT_TRUE(ervo::os::is_running(*started));
  EXPECT_EQ(ervo::os::identify_process(started->id), started);
  EXPECT_FALSE(ervo::os::is_running(ervo::os::ProcessIdentity{started->id, started->start + "0"}));
  ASSERT_EQ(::kill(static_cast<pid_t>(started->id), SIGKILL), 0);
  // Adopted by init (or the nearest subreaper), which reaps it in its own time.
  for (int i = 0; i < 1000 && ervo::os::is_running(*started); ++i) ::usleep(10000);
  EXPECT_FALSE(ervo::os::is_running(*started));
  EXPECT_TRUE(has_no_children());

  // An exec that fails gives no identity.
  std::optional<ervo::os::ProcessIdentity> failed = ervo::os::ProcessIdentity{1, "x"};
  EXPECT_FALSE(spawn_detached("/dev/null/none", std::vector<std::string>{}, {.started = &failed}));
  EXPECT_FALSE(failed);
}

}  // namespace
