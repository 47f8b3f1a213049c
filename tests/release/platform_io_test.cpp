// Key files on disk and passwords from a descriptor: access rights, no overwriting, no partial files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/password_input.hpp"
#include "os/whole_file.hpp"

namespace ervo::os {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file. The tests
// therefore compare with text that is not empty.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// lstat looks at the entry itself, so a symbolic link would report its own mode and not that of
// its target. The mask keeps the set-id and sticky bits besides the nine access bits.
unsigned mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X characters, so the pattern must be a
    // writable array and is copied to `dir_` only after the call.
    char pattern[] = "/tmp/ervo-release-io-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The umask takes bits away from the mode of new files. With a known value 0644 comes out the
    // same in any environment; it belongs to the whole process, so TearDown puts the old one back.
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    fs::remove_all(dir_);
  }
  // Nothing but the named entries may be left in the folder (no temporary files).
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no particular order, so the names are sorted to be comparable
    // with a written list.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
  mode_t saved_umask_ = 0;
};

TEST_F(WholeFileTest, AccessRights) {
  // Replacing must also work when nothing is there yet, with the same rights. Both files are
  // removed after each round, so the second round creates its own and does not take over modes
  // from the first.
  for (const ExistingFile existing : {ExistingFile::kRefuse, ExistingFile::kReplace}) {
    const fs::path secret = dir_ / "secret", open = dir_ / "public";
    ASSERT_TRUE(write_whole_file(secret, "s", FileAccess::kOwnerOnly, existing).has_value());
    ASSERT_TRUE(write_whole_file(open, "p", FileAccess::kEveryoneReads, existing).has_value());
    EXPECT_EQ(mode(secret), 0600u);
    EXPECT_EQ(mode(open), 0644u);
    EXPECT_EQ(contents(secret), "s");
    fs::remove(secret);
    fs::remove(open);
  }
}

TEST_F(WholeFileTest, RefuseKeepsWhateverIsThere) {
  const fs::path existing = dir_ / "key";
  { std::ofstream(existing) << "old"; }
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path dangling = dir_ / "dangling";
  // The link points to a file that does not exist. A test for existence that follows links would
  // report the path as free, so the writer has to look at the entry itself.
  fs::create_symlink(elsewhere, dangling);
  for (const fs::path& path : {existing, dangling}) {
    auto written = write_whole_file(path, "new", FileAccess::kOwnerOnly, ExistingFile::kRefuse);
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_EQ(written.error().message, path.string() + " already exists; use --force to replace it");
  }
  EXPECT_EQ(contents(existing), "old");
  EXPECT_FALSE(fs::exists(elsewhere)) << "the link must not be followed";
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "key"}));
}

TEST_F(WholeFileTest, ReplaceSwapsTheEntryNotTheLinkTarget) {
  const fs::path target = dir_ / "target";
  { std::ofstream(target) << "target"; }
  // Gives the target full access, so a replacement that copied the old rights would show as 0777
  // and not as 0600.
  fs::permissions(target, fs::perms::all);
  const fs::path link = dir_ / "key";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_whole_file(link, "new", FileAccess::kOwnerOnly, ExistingFile::kReplace).has_value());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(contents(link), "new");
  EXPECT_EQ(mode(link), 0600u);
  // Writing through the link would have changed this file. Unchanged contents, together with
  // `link` no longer being a link, show that the directory entry was swapped.
  EXPECT_EQ(contents(target), "target");
  EXPECT_EQ(entries(), (std::vector<std::string>{"key", "target"}));
}

TEST_F(WholeFileTest, FailuresNameThePathAndLeaveNothing) {
  // The parent folder does not exist, so the failure comes when the file is created, under either
  // mode. The message must carry both the path and the system's reason.
  const fs::path missing = dir_ / "no-such-folder" / "key";
  for (const ExistingFile existing : {ExistingFile::kRefuse, ExistingFile::kReplace}) {
    auto written = write_whole_file(missing, "x", FileAccess::kOwnerOnly, existing);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message.find(missing.string()), std::string::npos) << written.error().message;
    EXPECT_NE(written.error().message.find("No such file or directory (os error 2)"), std::string::npos)
        << written.error().message;
  }
  EXPECT_TRUE(entries().empty());
}

// Writes `text` into a pipe, closes the writing end, and reads a password from the other.
struct PipeRead {
  Status status;
  std::string password;
  // What was still in the pipe after the password was read.
  std::string rest;
};
PipeRead read_from_pipe(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads yet, so the text must fit into the pipe's buffer or this call would block; about
  // a kilobyte is the most used here. Closing the writing end afterwards is what lets both the
  // password reader and the loop below see the end of input.
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  PipeRead result;
  result.status = read_password_from_descriptor(fds[0], result.password);
  char buffer[64];
  // Collects what the reader left behind. A reader that fetched a block ahead would have taken
  // these bytes, and `rest` would come out too short.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    result.rest.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  return result;
}

TEST(PasswordFromDescriptor, OneLineAndNothingMore) {
  struct Case {
    const char* name;
    std::string input;
    std::string password;
    std::string rest;
  };
  // The line end, with or without a carriage return, is not part of the password, while spaces
  // are. An empty line is a valid empty password. The longest case has 1024 bytes before the line
  // feed, so the line feed does not count towards the limit.
  const Case cases[] = {
      {"line feed", "secret\n", "secret", ""},
      {"carriage return and line feed", "secret\r\n", "secret", ""},
      {"no line end", "secret", "secret", ""},
      {"spaces are part of it", " se cret \n", " se cret ", ""},
      {"empty line", "\nnext\n", "", "next\n"},
      {"the next line stays unread", "first\nsecond\n", "first", "second\n"},
      {"longest accepted", std::string(kMaxPasswordBytes, 'p') + "\n", std::string(kMaxPasswordBytes, 'p'), ""},
  };
  for (const Case& c : cases) {
    const PipeRead read = read_from_pipe(c.input);
    ASSERT_TRUE(read.status.has_value()) << c.name << ": " << read.status.error().message;
    EXPECT_EQ(read.password, c.password) << c.name;
    EXPECT_EQ(read.rest, c.rest) << c.name;
  }
}

TEST(PasswordFromDescriptor, Refusals) {
  // One byte over the limit and no line end, so the length alone must cause the refusal.
  const PipeRead too_long = read_from_pipe(std::string(kMaxPasswordBytes + 1, 'p'));
  ASSERT_FALSE(too_long.status.has_value());
  EXPECT_EQ(too_long.status.error().message, "the password is longer than 1024 bytes");

  // Opening a pipe and closing both ends yields a number that was just valid and is now free.
  // Nothing may open a descriptor before the read below, or the number could be in use again.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  std::string password;
  auto closed = read_password_from_descriptor(fds[0], password);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "file descriptor " + std::to_string(fds[0]) + " is not open");
}

}  // namespace
}  // namespace ervo::os
