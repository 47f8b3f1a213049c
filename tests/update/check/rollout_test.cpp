// Staged rollouts: the manifest's `rollout`, the decision, and the installation's number kept in its data folder.
#include "update/check/rollout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "os/random.hpp"
#include "support/printable.hpp"
#include "support/scratch_folder.hpp"
#include "update/check/manifest.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ervo::update {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed with everything in it.
class Scratch : public testing::ScratchFolder {
 public:
  Scratch() : ScratchFolder("ervo-rollout-test") {}
};

// The whole file is read in binary, so the line feed the number file ends with is compared as the
// one byte it is. A missing or unreadable file gives an empty string and no failure here; the
// comparison with a number and its line feed then fails instead.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the path held before is cut away, and binary mode keeps "\n" one byte on every platform.
// The string's full length is written, zero bytes included. The stream closes on return, so the
// code under test reads complete content.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A random source that counts its calls and gives the bytes of a seeded generator: the same draws on every machine.
struct SeededRandom {
  std::mt19937 generator;
  // Counts calls and not bytes. Tests compare it before and after a step to show that a number
  // came from the file and not from a new draw.
  int calls = 0;
  explicit SeededRandom(std::uint32_t seed) : generator(seed) {}
  // The returned function holds a pointer to this object, so the object must outlive it. Functions
  // from several calls of fill() share one generator and one count: a later one goes on in the
  // sequence and does not start it again.
  RandomFill fill() {
    return [this](std::span<std::uint8_t> bytes) -> Status {
      ++calls;
      // Only the low eight bits of each 32-bit draw are kept. The standard fixes the sequence of
      // std::mt19937 for a seed, which is what makes the bytes the same everywhere.
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(generator() & 0xFF);
      return {};
    };
  }
};

// Text that is not valid JSON and a document refused as a manifest come out through the same
// Result, so a test checks one message whichever step failed.
Result<Manifest> read(const std::string& text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  return read_manifest(*document);
}

// The value, or nothing for an error: Results compare through this.
template <class T>
std::optional<T> value_of(const Result<T>& result) {
  // The message is dropped, so a test that cares why something failed must look at the Result
  // itself.
  return result ? std::optional<T>(*result) : std::nullopt;
}

// The member is pasted in as it stands, with a comma before it only when there is one: an empty
// string leaves the object ending after "signature":"s". Pasting raw text is what lets a row hold
// two `rollout` members, which a JSON writer working from a map could not produce.
std::string manifest_with(const std::string& rollout_member) {
  return R"({"version":"0.2.0","url":"https://studio.test/a.zip","signature":"s")" +
         (rollout_member.empty() ? std::string() : "," + rollout_member) + "}";
}

// --- the manifest's member -------------------------------------------------------------------------------------

struct RolloutMemberCase {
  const char* name;
  std::string member;          // the text after the manifest's other members; empty: none
  std::optional<int> percent;  // nothing: the manifest is refused
  // The complete message, compared only when `percent` holds nothing.
  std::string error = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in reports, where
// it would otherwise dump the object's bytes.
void PrintTo(const RolloutMemberCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class RolloutMember : public ::testing::TestWithParam<RolloutMemberCase> {};

TEST_P(RolloutMember, ReadOrRefused) {
  const RolloutMemberCase& c = GetParam();
  auto manifest = read(manifest_with(c.member));
  // This asks whether a percent is expected, not whether it is nonzero: the row that expects 0
  // takes this branch too.
  if (c.percent) {
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->rollout_percent, *c.percent);
  } else {
    // The streamed text is evaluated only when the assertion fails, which is when the manifest
    // does hold a value to print.
    ASSERT_FALSE(manifest) << "read with percent " << manifest->rollout_percent;
    EXPECT_EQ(manifest.error().message, c.error);
  }
}

// Type errors and value errors of `percent` end in the same words, so the rows below build their
// messages from this one constant.
const std::string kWhole = "a whole number from 0 to 100";

// Numbers are judged by value and not by spelling: 10.0 reads as 10 and 2e1 as 20, while 10.5 and
// 1e-300 are refused and not rounded. The huge row is 2 to the power of 64, one more than a 64-bit
// unsigned integer holds, hence the floating form in its message. The names become parts of test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Manifest, RolloutMember,
    ::testing::Values(
        RolloutMemberCase{"absent", "", 100}, RolloutMemberCase{"ten", R"("rollout":{"percent":10})", 10},
        RolloutMemberCase{"zero_halts", R"("rollout":{"percent":0})", 0},
        RolloutMemberCase{"full", R"("rollout":{"percent":100})", 100},
        RolloutMemberCase{"without_percent", R"("rollout":{})", 100},
        RolloutMemberCase{"whole_float", R"("rollout":{"percent":10.0})", 10},
        RolloutMemberCase{"exponent", R"("rollout":{"percent":2e1})", 20},
        RolloutMemberCase{"unknown_members_ignored", R"("rollout":{"stage":"canary","percent":5,"more":[1,{}]})", 5},
        RolloutMemberCase{"null", R"("rollout":null)", std::nullopt,
                          "invalid type for field `rollout`: expected an object, found null"},
        RolloutMemberCase{"number", R"("rollout":10)", std::nullopt,
                          "invalid type for field `rollout`: expected an object, found a number"},
        RolloutMemberCase{"array", R"("rollout":[10])", std::nullopt,
                          "invalid type for field `rollout`: expected an object, found an array"},
        RolloutMemberCase{"percent_text", R"("rollout":{"percent":"10"})", std::nullopt,
                          "invalid type for field `percent` of `rollout`: expected " + kWhole + ", found a string"},
        RolloutMemberCase{"percent_null", R"("rollout":{"percent":null})", std::nullopt,
                          "invalid type for field `percent` of `rollout`: expected " + kWhole + ", found null"},
        RolloutMemberCase{"percent_boolean", R"("rollout":{"percent":true})", std::nullopt,
                          "invalid type for field `percent` of `rollout`: expected " + kWhole + ", found a boolean"},
        RolloutMemberCase{"percent_object", R"("rollout":{"percent":{"value":10}})", std::nullopt,
                          "invalid type for field `percent` of `rollout`: expected " + kWhole + ", found an object"},
        RolloutMemberCase{"negative", R"("rollout":{"percent":-1})", std::nullopt,
                          "invalid value for field `percent` of `rollout`: -1, expected " + kWhole},
        RolloutMemberCase{"above_full", R"("rollout":{"percent":101})", std::nullopt,
                          "invalid value for field `percent` of `rollout`: 101, expected " + kWhole},
        RolloutMemberCase{"fraction", R"("rollout":{"percent":10.5})", std::nullopt,
                          "invalid value for field `percent` of `rollout`: 10.5, expected " + kWhole},
        RolloutMemberCase{"huge", R"("rollout":{"percent":18446744073709551616})", std::nullopt,
                          "invalid value for field `percent` of `rollout`: 1.8446744073709552e+19, expected " + kWhole},
        RolloutMemberCase{"tiny_fraction", R"("rollout":{"percent":1e-300})", std::nullopt,
                          "invalid value for field `percent` of `rollout`: 1e-300, expected " + kWhole},
        // Readers that keep the first of two members would take 100 here, others 0: the manifest means nothing.
        RolloutMemberCase{"duplicate_percent", R"("rollout":{"percent":100,"percent":0})", std::nullopt,
                          "duplicate field `percent` of `rollout`"},
        RolloutMemberCase{"duplicate_rollout", R"("rollout":{"percent":0},"rollout":{"percent":100})", std::nullopt,
                          "duplicate field `rollout`"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(RolloutMember, NestedManifestMembersDoNotCount) {
  // A `percent` deeper down, or a `rollout` inside a platform entry, is not the release's rollout.
  auto manifest = read(R"({"version":"0.2.0","rollout":{"inner":{"percent":0}},"platforms":{
                          "linux-x86_64":{"url":"https://a.test/x","signature":"s","rollout":{"percent":0}}}})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Both nested percents are 0, so a 100 here can only be the default for a `rollout` that has no
  // percent of its own.
  EXPECT_EQ(manifest->rollout_percent, 100);
}

// --- the decision -----------------------------------------------------------------------------------------------

TEST(RolloutDecision, NumberBelowPercentIsOffered) {
  struct Case {
    int percent;
    int number;
    bool offered;
  };
  // The pairs sit on both sides of the boundary. The rule is number < percent: at 10 percent,
  // number 9 is offered and number 10 is not. With numbers from 0 to 99 this makes exactly
  // `percent` of the 100 possible numbers eligible, so 1 percent means number 0 alone.
  for (const Case& c : {Case{10, 9, true}, Case{10, 10, false}, Case{1, 0, true}, Case{1, 1, false}, Case{99, 98, true},
                        Case{99, 99, false}, Case{50, 0, true}}) {
    auto offered = offered_by_rollout(c.percent, [&c]() -> Result<int> { return c.number; });
    ASSERT_TRUE(offered) << offered.error().message;
    EXPECT_EQ(*offered, c.offered) << "percent " << c.percent << ", number " << c.number;
  }
}

TEST(RolloutDecision, FullAndHaltedNeedNoNumber) {
  int asked = 0;
  // This source fails whenever it is asked and counts the asking, so a decision that succeeds with
  // it cannot have needed a number.
  const RolloutNumberSource failing = [&asked]() -> Result<int> {
    ++asked;
    return fail("no number");
  };
  EXPECT_EQ(value_of(offered_by_rollout(100, failing)), std::optional<bool>(true));
  EXPECT_EQ(value_of(offered_by_rollout(0, failing)), std::optional<bool>(false));
  // With an empty source there is nothing to call, so a halted rollout has to be decided before
  // the source is touched.
  EXPECT_EQ(value_of(offered_by_rollout(0, nullptr)), std::optional<bool>(false));
  EXPECT_EQ(asked, 0);
  // A partial rollout without a number offers nothing and says why.
  auto partial = offered_by_rollout(10, failing);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "no number");
  // The error came from a single request; a failing source is not asked again within one decision.
  EXPECT_EQ(asked, 1);
}

// --- the number file -------------------------------------------------------------------------------------------

TEST(RolloutNumber, MadeOnceAndKeptAcrossStarts) {
  Scratch scratch;
  const fs::path folder = scratch.path() / "data" / "com.halvette.studio";  // made, with its parent, when missing
  SeededRandom random(7);
  auto first = installation_rollout_number(folder, random.fill());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_GE(*first, 0);
  EXPECT_LT(*first, 100);
  // The format is the decimal number and one line feed: 42 is kept as "42\n". The tests below rely
  // on this exact form when they write the file themselves.
  EXPECT_EQ(file_text(folder / kRolloutNumberFileName), std::to_string(*first) + "\n");
  // The count is remembered and not compared with 1, because making one number may take more than
  // one call of the source.
  const int draws = random.calls;
  // Each round stands for a new start of the program: nothing but the folder carries the number
  // over.
  for (int start = 0; start < 3; ++start) {
    auto again = installation_rollout_number(folder, random.fill());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(random.calls, draws) << "a kept number is never drawn again";
  // Only the number's file is left: the temporary file of the atomic write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
#if !defined(_WIN32)
  // The word `struct` is needed because the system header also declares a function named stat.
  struct stat info {};
  ASSERT_EQ(::stat((folder / kRolloutNumberFileName).c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be read and
  // write for the owner alone, and for the folder below, full access for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
}

TEST(RolloutNumber, AFileOfTheUsersOwnThatHoldsNoNumberIsReplaced) {
  // Each text misses the kept form by a little: out of range at 100 and -1, a leading zero, no
  // line feed or one too many, a leading space, or a mebibyte of digits. The text with zero bytes
  // is given its length of 3, since a string made from the literal alone would end at the first
  // zero byte.
  for (const std::string& text : {std::string(), std::string("100\n"), std::string("-1\n"), std::string("07\n"),
                                  std::string("5"), std::string("5\n\n"), std::string(" 5\n"), std::string("x\n"),
                                  std::string("\0\0\n", 3), std::string(1 << 20, '7')}) {
    Scratch scratch;
    write_text(scratch.path() / kRolloutNumberFileName, text);
    SeededRandom random(11);
    auto number = installation_rollout_number(scratch.path(), random.fill());
    ASSERT_TRUE(number) << testing::printable(text) << ": " << number.error().message;
    // The returned number must be the one now in the file; otherwise the next start would read a
    // different one.
    EXPECT_EQ(file_text(scratch.path() / kRolloutNumberFileName), std::to_string(*number) + "\n")
        << testing::printable(text);
  }
}

TEST(RolloutNumber, EveryNumberCanBeRead) {
  Scratch scratch;
  SeededRandom random(3);
  // Goes through the whole range, one digit and two, overwriting the same file. With the zero
  // draws checked after the loop, each value must have been read and not made.
  for (int value = 0; value < 100; ++value) {
    write_text(scratch.path() / kRolloutNumberFileName, std::to_string(value) + "\n");
    EXPECT_EQ(value_of(installation_rollout_number(scratch.path(), random.fill())), std::optional<int>(value));
  }
  EXPECT_EQ(random.calls, 0);
}

TEST(RolloutNumber, AFailingRandomSourceOrFolderIsAnError) {
  Scratch scratch;
  auto broken = installation_rollout_number(scratch.path(), [](std::span<std::uint8_t>) -> Status {
    return fail("failed to read the system random generator: broken");
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "cannot keep this installation's rollout number: failed to read the system random generator: broken");
  // A failed draw leaves no file behind, neither empty nor partial, so a later start begins
  // afresh.
  EXPECT_FALSE(fs::exists(scratch.path() / kRolloutNumberFileName));

  // Only bytes of 200 and above: no number is made up from them.
  auto skewed = installation_rollout_number(scratch.path(), [](std::span<std::uint8_t> bytes) -> Status {
    // The source reports success, so the error has to come from judging the bytes. A byte has 256
    // values, which is no multiple of 100: taken modulo 100, the values 200 to 255 would make 0 to
    // 55 more likely than the rest. That the call returns at all shows that the number of attempts
    // is bounded.
    for (std::uint8_t& byte : bytes) byte = 0xFF;
    return {};
  });
  ASSERT_FALSE(skewed);
  EXPECT_EQ(skewed.error().message,
            "cannot keep this installation's rollout number: the random generator gave no usable byte");

  // A plain file stands where a parent folder would be needed, so creating "a-file/data" must
  // fail, even for root.
  write_text(scratch.path() / "a-file", "x");
  SeededRandom random(5);
  auto no_folder = installation_rollout_number(scratch.path() / "a-file" / "data", random.fill());
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(
      no_folder.error().message.starts_with("cannot keep this installation's rollout number: cannot make the "
                                            "folder "))
      << no_folder.error().message;
}

#if !defined(_WIN32)
TEST(RolloutNumber, WhatIsNotTheUsersOwnPlainFileIsLeftAlone) {
  Scratch scratch;
  const fs::path file = scratch.path() / kRolloutNumberFileName;
  const fs::path target = scratch.path() / "target";
  // The target holds a valid number on purpose: code that followed the link would return 5 and not
  // an error.
  write_text(target, "5\n");
  SeededRandom random(13);
  const std::string prefix = "cannot keep this installation's rollout number: " + file.string();

  fs::create_symlink(target, file);
  auto link = installation_rollout_number(scratch.path(), random.fill());
  ASSERT_FALSE(link) << "read through a link: " << *link;
  EXPECT_EQ(link.error().message, prefix + " is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(file_text(target), "5\n");
  // Each obstacle is removed before the next one is put in the same place, as creating a link, a
  // folder or a FIFO fails when the name is taken.
  fs::remove(file);

  // A check that follows links would take this for a missing file, and a write through the link
  // would then create "missing". The absence of that file afterwards shows that neither happened.
  fs::create_symlink(scratch.path() / "missing", file);
  auto dangling = installation_rollout_number(scratch.path(), random.fill());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message, prefix + " is a symbolic link");
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));
  fs::remove(file);

  fs::create_directory(file);
  auto folder = installation_rollout_number(scratch.path(), random.fill());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, prefix + " is not a plain file");
  fs::remove(file);

  // A FIFO would hold a blocking reader until someone writes to it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = installation_rollout_number(scratch.path(), random.fill());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, prefix + " is not a plain file");
  fs::remove(file);
  // Each refusal above came before a number was drawn.
  EXPECT_EQ(random.calls, 0);

  // The skip stands after the checks that run as an ordinary user, so those are still made; only
  // the chown below needs root.
  if (::getuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  write_text(file, "5\n");
  // The content is a valid number, so the owner is the only reason left to refuse the file.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto foreign = installation_rollout_number(scratch.path(), random.fill());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, prefix + " belongs to another user");
  EXPECT_EQ(file_text(file), "5\n");
}
#endif

// --- many installations -----------------------------------------------------------------------------------------

// 1,000 installations, each with a data folder of its own, asked at each rollout percent: the real number file and
// the real decision. The draws come from a seeded generator so that the count is the same on every run; the system
// generator's draws are checked for their range only.
TEST(RolloutNumber, ThousandInstallations) {
  Scratch scratch;
  constexpr int kInstallations = 1000;
  SeededRandom random(2027);
  int offered_at_ten = 0;
  int offered_at_zero = 0;
  int offered_in_full = 0;
  for (int i = 0; i < kInstallations; ++i) {
    const fs::path folder = scratch.path() / std::to_string(i);
    // The lambda refers to this round's `folder`, so it must not be used beyond the round. The
    // first decision that asks it makes the folder and the number; later ones read the file.
    const RolloutNumberSource number = [&folder, &random] {
      return installation_rollout_number(folder, random.fill());
    };
    // The 10 percent decision comes first because it needs a number and so creates the file. The
    // decisions at 0 and in full need none.
    auto at_ten = offered_by_rollout(10, number);
    ASSERT_TRUE(at_ten) << at_ten.error().message;
    offered_at_ten += *at_ten ? 1 : 0;
    offered_at_zero += offered_by_rollout(0, number).value() ? 1 : 0;
    offered_in_full += offered_by_rollout(kFullRollout, number).value() ? 1 : 0;
    // A restart asks the same installation again and gets the same answer.
    EXPECT_EQ(value_of(offered_by_rollout(10, number)), std::optional<bool>(*at_ten));
  }
  // A tenth of 1000 is 100. The standard deviation is the root of 1000 × 0.1 × 0.9, about 9.5, so
  // a margin of 30 is a little over three of them: wide enough for a fair draw, narrow enough to
  // catch a skewed one.
  EXPECT_NEAR(offered_at_ten, 100, 30);
  EXPECT_EQ(offered_at_zero, 0);
  EXPECT_EQ(offered_in_full, kInstallations);

  // The "system-" names keep these folders apart from the seeded ones, so each call has to draw a
  // new number.
  for (int i = 0; i < kInstallations; ++i) {
    auto number = installation_rollout_number(scratch.path() / ("system-" + std::to_string(i)), os::fill_random);
    ASSERT_TRUE(number) << number.error().message;
    ASSERT_GE(*number, 0);
    ASSERT_LT(*number, 100);
  }
}

}  // namespace
}  // namespace ervo::update
