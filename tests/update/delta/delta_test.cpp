// Patches: made by make_delta (and, on Linux, by the zstd tool's --patch-from) and applied by apply_delta from a real
// file, the hostile ones refused with one clear message.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/scratch_folder.hpp"
#include "update/delta/delta_patch.hpp"

namespace ervo::update {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A folder of the test's own, removed with everything in it.
class Scratch : public testing::ScratchFolder {
 public:
  Scratch() : ScratchFolder("ervo-delta-test") {}
};

// Random bytes do not compress, so a small patch can only come from copying out of the base. The
// seed fixes the content, and different seeds give bases that have nothing useful in common.
Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(engine());
  return bytes;
}

// The base with a few bytes changed and a few inserted in its middle: a release whose program changed a little.
Bytes edited(Bytes bytes) {
  const std::size_t middle = bytes.size() / 2;
  // XOR with a nonzero value changes each byte it touches, so the edit can't leave a byte as it
  // was by chance. The bound on the index covers inputs too short for 16 bytes past the middle.
  for (std::size_t i = 0; i < 16 && middle + i < bytes.size(); ++i) bytes[middle + i] ^= 0x5A;
  const std::string inserted = "a changed message";
  // The 17 bytes go in at a quarter of the length and shift everything after them, so a patch must
  // find matches at a new offset. A base of 3 MiB, 3145728 bytes, becomes a target of 3145745.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(middle / 2), inserted.begin(), inserted.end());
  return bytes;
}

Bytes made(const Bytes& base, const Bytes& target) {
  auto patch = make_delta(base, target);
  // A fatal assertion can't be used in a function that returns a value. On failure the test is
  // marked failed and goes on with an empty patch.
  EXPECT_TRUE(patch) << patch.error().message;
  return patch ? *patch : Bytes{};
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A frame compressed with the given parameters (no base).
Bytes compressed(const Bytes& content, const std::function<void(ZSTD_CCtx*)>& configure) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // The parameters must be set before ZSTD_compress2, which takes them from the context.
  configure(context);
  // ZSTD_compressBound gives the largest size one call can need, so even content that does not
  // compress fits.
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t length = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(length)) << ZSTD_getErrorName(length);
  // An error code is a size_t near the top of its range. Resizing to it would throw, so a failure
  // gives an empty frame instead.
  frame.resize(ZSTD_isError(length) ? 0 : length);
  return frame;
}

// A hand-made frame that asks for a window of 2^window_log bytes, records a length of 300 and a checksum, and holds
// one raw block of 300 bytes (its checksum is not that of the content: the window alone must refuse it).
Bytes frame_with_window(int window_log) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};
  frame.push_back(0x44);  // a 2-byte content size, not a single segment, a checksum, no dictionary
  // The upper five bits hold the exponent less 10, and the lower three, left at zero here, would
  // add eighths of that size. A window_log of 25 gives 15 << 3 = 120 and a window of exactly
  // 33554432 bytes; 24 gives 16777216. The log must not be below 10.
  frame.push_back(static_cast<std::uint8_t>((window_log - 10) << 3));
  // The two-byte form of the content size stores the length less 256, low byte first: 300 becomes
  // 44 and 0.
  frame.push_back(300 - 256);
  frame.push_back(0);
  // The lowest bit marks the last block, the next two hold the type, 0 for raw, and the size
  // starts at bit 3: 300 × 8 + 1 = 2401. It is written as three bytes, lowest first.
  const std::uint32_t block_header = (300U << 3U) | 1U;  // the last block, raw, 300 bytes
  frame.push_back(static_cast<std::uint8_t>(block_header));
  frame.push_back(static_cast<std::uint8_t>(block_header >> 8U));
  frame.push_back(static_cast<std::uint8_t>(block_header >> 16U));
  frame.insert(frame.end(), 300, 'x');
  frame.insert(frame.end(), 4, 0);
  return frame;
}

// Both the outcome and the output are kept, so `rebuilt` may hold pieces even when `length` is an
// error.
struct Applied {
  Result<std::uint64_t> length;
  Bytes rebuilt;
};

// The length is given apart from the patch bytes, so a test can claim less than the file holds, or
// more.
Applied apply_from_file(const Scratch& scratch, const Bytes& base, const Bytes& patch, std::uint64_t patch_length,
                        std::uint64_t max_output) {
  const fs::path path = scratch.path() / "patch";
  // Lets one scratch folder serve several calls. Removing a path that does not exist is no error.
  fs::remove(path);
  auto file = os::NewFile::create(path);
  // Failures of the setup are marked "test: ", so they can't pass for a message of apply_delta
  // that a row expects.
  if (!file) return {fail("test: " + file.error().message), {}};
  if (auto written = file->write_all(patch); !written) return {fail("test: " + written.error().message), {}};
  Applied applied{std::uint64_t{0}, {}};
  // The pieces are appended in the order they arrive, while the call is running; its result is
  // stored only after it returns. The bytes are copied because the span is only a view of them.
  applied.length = apply_delta(base, *file, patch_length, max_output, [&](std::span<const std::uint8_t> piece) {
    applied.rebuilt.insert(applied.rebuilt.end(), piece.begin(), piece.end());
    return Status{};
  });
  return applied;
}

struct DeltaCase {
  std::string name;
  Bytes base;
  Bytes patch;             // the file's bytes
  Bytes target = {};       // what the patch rebuilds (when `error` is empty)
  std::string error = {};  // the start of the message; empty: the patch rebuilds `target`
  std::uint64_t cut = 0;   // bytes at the file's end that patch_length leaves out
  // 1 GiB by default, far above what these patches rebuild, so the limit matters only in the rows
  // that set it.
  std::uint64_t max_output = std::uint64_t{1} << 30;
};

// Keeps reports to the name; a row also holds buffers of several megabytes.
void PrintTo(const DeltaCase& c, std::ostream* out) { *out << c.name; }

std::vector<DeltaCase> delta_cases() {
  const Bytes base = random_bytes(3 << 20, 1);
  const Bytes target = edited(base);
  const Bytes patch = made(base, target);
  // The same size as the right base, so only its content can give it away.
  const Bytes other_base = random_bytes(base.size(), 2);
  const Bytes small = random_bytes(4096, 3);
  const Bytes plain =
      compressed(small, [](ZSTD_CCtx* context) { ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1); });
  // Differs from `plain` in the checksum flag alone. The length is still recorded, as zstd does by
  // default when it is given the whole content in one call, so the missing checksum is what gets
  // this frame refused.
  const Bytes no_checksum =
      compressed(small, [](ZSTD_CCtx* context) { ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0); });
  const std::string text = "MZ this is no patch at all";
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  const std::string wrong_base = "the patch does not rebuild an artifact from this base: ";
  // Members left out keep their defaults: an empty `error` means the patch must apply. Pairs of
  // rows mark the limits. An output limit of 3145745 bytes, the target's size, is enough, and one
  // byte less is refused. A window of 2^24 bytes is decoded as far as its false checksum, while
  // 2^25 is refused by its size. Where `cut` is set the file still holds the bytes, so the result
  // shows that reading stops at the given length.
  return {
      {.name = "RoundTripOfASmallEdit", .base = base, .patch = patch, .target = target},
      {.name = "RoundTripWithJustEnoughOutput",
       .base = base,
       .patch = patch,
       .target = target,
       .max_output = target.size()},
      {.name = "NoBaseAtAll", .base = {}, .patch = plain, .target = small},
      {.name = "LargeTargetFromAnEmptyBase", .base = {}, .patch = made({}, base), .target = base},
      {.name = "TrailingBytesPastTheGivenLengthAreNotRead",
       .base = base,
       .patch = joined(patch, {1, 2, 3}),
       .target = target,
       .cut = 3},
      {.name = "WrongBase", .base = other_base, .patch = patch, .error = wrong_base},
      {.name = "BaseCutShort", .base = Bytes(base.begin(), base.end() - 1), .patch = patch, .error = wrong_base},
      {.name = "TruncatedByOneByte",
       .base = base,
       .patch = patch,
       .error = "the patch ends inside its frame",
       .cut = 1},
      {.name = "TruncatedAfterItsHeader",
       .base = base,
       .patch = Bytes(patch.begin(), patch.begin() + 20),
       .error = "the patch ends inside its frame"},
      {.name = "TrailingByte",
       .base = base,
       .patch = joined(patch, {0}),
       .error = "the patch has bytes after its frame"},
      {.name = "TwoFrames",
       .base = base,
       .patch = joined(patch, patch),
       .error = "the patch has bytes after its frame"},
      {.name = "WindowLargerThanAllowed",
       .base = {},
       .patch = frame_with_window(25),
       .error = "the patch's window of 33554432 bytes is larger than 16 MiB"},
      {.name = "WindowOfTheLimitIsDecoded",
       .base = {},
       .patch = frame_with_window(24),
       .error = wrong_base + "Restored data doesn't match checksum"},
      {.name = "OutputOverMax",
       .base = base,
       .patch = patch,
       .error = "the rebuilt artifact of " + std::to_string(target.size()) + " bytes would be larger than " +
                std::to_string(target.size() - 1) + " bytes",
       .max_output = target.size() - 1},
      {.name = "NoChecksum",
       .base = {},
       .patch = no_checksum,
       .error = "the patch does not record the rebuilt artifact's length and checksum"},
      {.name = "NotZstd",
       .base = base,
       .patch = Bytes(text.begin(), text.end()),
       .error = "the patch is not a zstd frame"},
      {.name = "Empty", .base = base, .patch = {}, .error = "the patch is not a zstd frame"},
      {.name = "SkippableFrame", .base = base, .patch = skippable, .error = "the patch is not a zstd frame"},
  };
}

class ApplyDelta : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(ApplyDelta, RebuildsOrNamesTheFault) {
  const DeltaCase& c = GetParam();
  Scratch scratch;
  const auto applied = apply_from_file(scratch, c.base, c.patch, c.patch.size() - c.cut, c.max_output);
  if (c.error.empty()) {
    ASSERT_TRUE(applied.length) << applied.length.error().message;
    EXPECT_EQ(*applied.length, c.target.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(applied.rebuilt == c.target);
  } else {
    ASSERT_FALSE(applied.length);
    // Only the start is compared, so a row can leave out the detail that follows its prefix. The
    // complete message is printed on a mismatch.
    EXPECT_EQ(applied.length.error().message.substr(0, c.error.size()), c.error) << applied.length.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyDelta, ::testing::ValuesIn(delta_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(MakeDelta, SmallEditGivesASmallPatch) {
  const Bytes base = random_bytes(1 << 20, 4);
  const Bytes patch = made(base, edited(base));
  // The target is a little over 1 MiB that does not compress, so a patch below 1 KiB must take
  // nearly all of it from the base.
  EXPECT_LT(patch.size(), 1024U);
}

TEST(ApplyDelta, TheReceiversErrorStopsTheRebuild) {
  Scratch scratch;
  const Bytes base = random_bytes(1 << 20, 5);
  const Bytes patch = made(base, edited(base));
  auto file = os::NewFile::create(scratch.path() / "patch");
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->write_all(patch));
  int pieces = 0;
  // The file is opened here and not through apply_from_file, whose receiver accepts every piece.
  // This one fails at its first call.
  auto applied = apply_delta(base, *file, patch.size(), 1 << 30, [&](std::span<const std::uint8_t>) {
    ++pieces;
    return Status(fail("cannot write the rebuilt artifact: disk full"));
  });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "cannot write the rebuilt artifact: disk full");
  // The receiver is not called again after its error, and its message comes back unchanged.
  EXPECT_EQ(pieces, 1);
}

TEST(ApplyDelta, AFileShorterThanTheGivenLengthIsNamed) {
  Scratch scratch;
  const Bytes base = random_bytes(1 << 20, 6);
  const Bytes patch = made(base, edited(base));
  // The file holds 40 bytes while the given length is the whole patch's. In the table's truncated
  // rows the file has all the bytes the length promises, so there the frame is at fault; here it
  // is the file.
  const auto applied = apply_from_file(scratch, base, Bytes(patch.begin(), patch.begin() + 40), patch.size(), 1 << 30);
  ASSERT_FALSE(applied.length);
  EXPECT_EQ(applied.length.error().message, "the patch file is shorter than it was");
}

TEST(Delta, ABaseOverTheLimitIsRefusedOnBothSides) {
  Scratch scratch;
  // 16777217 bytes, one over the limit.
  const Bytes base(kMaxDeltaBaseBytes + 1, 0x11);
  const Bytes target = {1, 2, 3};
  auto patch = make_delta(base, target);
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().message, "the base of 16777217 bytes is larger than 16 MiB");
  // Made without a base and so good on its own, which leaves the size of the base as the only
  // reason for the refusal when it is applied.
  const Bytes fitting = made({}, target);
  const auto applied = apply_from_file(scratch, base, fitting, fitting.size(), 1 << 30);
  ASSERT_FALSE(applied.length);
  EXPECT_EQ(applied.length.error().message, "the patch's base of 16777217 bytes is larger than 16 MiB");
}

TEST(Delta, ABaseOfTheLimitRoundTrips) {
  Scratch scratch;
  const Bytes base = random_bytes(kMaxDeltaBaseBytes, 7);
  // 17 bytes longer than the base, so 16777233 bytes: the 16 MiB limit holds for the base and not
  // for what is rebuilt from it.
  const Bytes target = edited(base);
  const Bytes patch = made(base, target);
  // If part of a base this large were out of reach for matching, its random bytes would have to be
  // stored in the patch, which would then far exceed this.
  EXPECT_LT(patch.size(), 4096U);
  const auto applied = apply_from_file(scratch, base, patch, patch.size(), target.size());
  ASSERT_TRUE(applied.length) << applied.length.error().message;
  EXPECT_TRUE(applied.rebuilt == target);
}

#ifdef ERVO_ZSTD_TOOL
void write_file(const fs::path& path, const Bytes& bytes) {
  // The temporary stream is closed at the end of the statement, so the tool started afterwards
  // finds the complete file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The format is the zstd tool's: a patch it makes with --patch-from applies, and one this side makes it applies.
TEST(Delta, PatchesOfTheZstdToolApplyAndOursApplyThere) {
  Scratch scratch;
  const Bytes base = random_bytes(2 << 20, 8);
  const Bytes target = edited(base);
  const fs::path base_file = scratch.path() / "base";
  const fs::path target_file = scratch.path() / "target";
  write_file(base_file, base);
  write_file(target_file, target);
  const std::string tool = ERVO_ZSTD_TOOL;
  const fs::path theirs = scratch.path() / "theirs.zst";
  // The command runs through the shell, hence the quotes around the paths. The base must be the
  // same file content that apply_delta gets below.
  ASSERT_EQ(std::system((tool + " -qq -19 --patch-from='" + base_file.string() + "' '" + target_file.string() +
                         "' -o '" + theirs.string() + "'")
                            .c_str()),
            0);
  std::ifstream in(theirs, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as the declaration
  // of a function.
  const Bytes their_patch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto applied = apply_from_file(scratch, base, their_patch, their_patch.size(), target.size());
  ASSERT_TRUE(applied.length) << applied.length.error().message;
  EXPECT_TRUE(applied.rebuilt == target);

  const fs::path ours = scratch.path() / "ours.zst";
  const fs::path rebuilt = scratch.path() / "rebuilt";
  // The other direction: the tool decompresses a patch of make_delta, with the base named by the
  // same option.
  write_file(ours, made(base, target));
  ASSERT_EQ(std::system((tool + " -qq -d --patch-from='" + base_file.string() + "' '" + ours.string() + "' -o '" +
                         rebuilt.string() + "'")
                            .c_str()),
            0);
  std::ifstream back(rebuilt, std::ios::binary);
  EXPECT_TRUE(Bytes((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>()) == target);
}
#endif

}  // namespace
}  // namespace ervo::update
