// The updater's file operations (os/files.hpp), the same cases on every platform: a private folder made once,
// files that are never an existing one or a link, a mapping of what was written, one lock holder at a time.
#include "os/files.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_folder.hpp"

namespace ervo::os {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
void testing_write(const fs::path& path) { std::ofstream(path) << "x"; }
#endif

// A folder of the test's own, removed with everything in it.
class Scratch : public testing::ScratchFolder {
 public:
  Scratch() : ScratchFolder("ervo-files-test") {}
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

TEST(PrivateDirectory, IsMadeOnceAndOnlyForTheUser) {
  Scratch scratch;
  const fs::path folder = scratch.path() / "update";
  auto made = create_private_directory(folder);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(*made);
  EXPECT_TRUE(is_own_directory(folder));
#ifndef _WIN32
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  auto again = create_private_directory(folder);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(*again);

  auto missing_parent = create_private_directory(scratch.path() / "missing" / "update");
  ASSERT_FALSE(missing_parent);
  EXPECT_NE(missing_parent.error().message.find("(os error "), std::string::npos) << missing_parent.error().message;
  EXPECT_FALSE(is_own_directory(scratch.path() / "missing"));
}

TEST(NewFile, IsNeverAnExistingFileOrALink) {
  Scratch scratch;
  const fs::path path = scratch.path() / "artifact";
  ASSERT_TRUE(NewFile::create(path));
  auto second = NewFile::create(path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("(os error "), std::string::npos) << second.error().message;
#ifndef _WIN32
  // A link planted in the file's place is not followed, and its target is not made.
  const fs::path target = scratch.path() / "target";
  fs::create_symlink(target, scratch.path() / "planted");
  EXPECT_FALSE(NewFile::create(scratch.path() / "planted"));
  EXPECT_FALSE(fs::exists(target));
  fs::create_directory_symlink(scratch.path(), scratch.path() / "linked-folder");
  EXPECT_FALSE(is_own_directory(scratch.path() / "linked-folder"));
#endif
}

TEST(NewFile, MapsWhatWasWrittenFromTheSameFile) {
  Scratch scratch;
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  for (const Case& c : std::vector<Case>{{"empty", {}}, {"one byte", {1}}, {"pieces", {7, 1 << 20, 4096, 3}}}) {
    SCOPED_TRACE(c.name);
    auto file = NewFile::create(scratch.path() / c.name);
    ASSERT_TRUE(file) << file.error().message;
    std::vector<std::uint8_t> expected;
    for (std::size_t size : c.pieces) {
      const std::vector<std::uint8_t> piece = pattern(size + expected.size() % 13);
      ASSERT_TRUE(file->write_all(piece));
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    auto mapping = file->map();
    ASSERT_TRUE(mapping) << mapping.error().message;
    file->close();  // the view outlives the open file
    const auto bytes = mapping->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
  }
}

TEST(FileLock, HasOneHolderAtATime) {
  Scratch scratch;
  const fs::path path = scratch.path() / "update.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_value());
  auto second = FileLock::try_acquire(path);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(third->has_value());
#ifndef _WIN32
  fs::create_symlink(path, scratch.path() / "planted.lock");
  EXPECT_FALSE(FileLock::try_acquire(scratch.path() / "planted.lock"));
#endif
}

// Each running shell holds its installation's lock shared; one turns it exclusive only while no other holds it, and
// while it is exclusive no shell takes it.
TEST(SharedFileLock, TurnsExclusiveOnlyWhenNoOtherHolds) {
  Scratch scratch;
  const fs::path path = scratch.path() / "running.lock";
  auto first = SharedFileLock::try_acquire(path);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_value());
  auto second = SharedFileLock::try_acquire(path);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(second->has_value());
  auto exclusive = (*first)->try_make_exclusive();
  ASSERT_TRUE(exclusive) << exclusive.error().message;
  EXPECT_FALSE(*exclusive);
  // Refused, it holds the lock shared again: the other one cannot turn exclusive either.
  exclusive = (*second)->try_make_exclusive();
  ASSERT_TRUE(exclusive) << exclusive.error().message;
  EXPECT_FALSE(*exclusive);
  second->reset();
  exclusive = (*first)->try_make_exclusive();
  ASSERT_TRUE(exclusive) << exclusive.error().message;
  EXPECT_TRUE(*exclusive);
  auto later = SharedFileLock::try_acquire(path);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_FALSE(later->has_value());
  (*first)->make_shared();
  later = SharedFileLock::try_acquire(path);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_TRUE(later->has_value());
  later->reset();
  first->reset();
  later = SharedFileLock::try_acquire(path);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_TRUE(later->has_value());
  EXPECT_TRUE(fs::exists(path));  // kept for the other shells
}

#ifndef _WIN32
// A lock file that others may write, or that another user owns, is not this user's to trust: refused, and left.
TEST(FileLock, RefusesFilesThatAreNotThisUsersAlone) {
  Scratch scratch;
  const fs::path path = scratch.path() / "update.lock";
  testing_write(path);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  auto lock = FileLock::try_acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "others may write it");
  auto shared = SharedFileLock::try_acquire(path);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "others may write it");
  EXPECT_TRUE(fs::exists(path));
  if (::geteuid() == 0) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    lock = FileLock::try_acquire(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "it belongs to another user");
  }
}
#endif

}  // namespace
}  // namespace ervo::os
