// The frames between the shell and the update helper, read back from whole streams, from streams cut into pieces and
// from hostile ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "update/helper/frames.hpp"

namespace ervo::update::helper {
namespace {

// A reader over `stream` that hands out at most `piece` bytes per read, and counts the bytes read.
struct Stream {
  std::string bytes;
  // The default of 1048576 bytes exceeds the test streams of known frames, so the piece size cuts
  // nothing unless a test asks for it.
  std::size_t piece = 1 << 20;
  std::size_t position = 0;

  // The returned reader's callback holds `this`, so the Stream must outlive the reader and stay
  // where it is. `position` belongs to the Stream: a second reader would go on where the first one
  // stopped.
  FrameReader reader(std::size_t max_payload) {
    return FrameReader(
        [this](std::span<char> into) -> Result<std::size_t> {
          // The smallest of the three bounds wins, so `position` never passes the end and the
          // subtraction cannot wrap. Ten bytes in pieces of 3, with room in the buffer, go out as
          // 3, 3, 3, 1 and then 0, which marks the end of the stream.
          const std::size_t count = std::min({piece, into.size(), bytes.size() - position});
          std::memcpy(into.data(), bytes.data() + position, count);
          position += count;
          return count;
        },
        max_payload);
  }
};

std::vector<Frame> read_all(Stream& stream, std::size_t max_payload = 1024) {
  FrameReader reader = stream.reader(max_payload);
  std::vector<Frame> frames;
  while (true) {
    auto frame = reader.next();
    EXPECT_TRUE(frame.has_value()) << frame.error().message;
    // Two layers are tested in order: a failed read first, then an empty optional, which is a
    // clean end between frames. After a failure the frames read so far are returned.
    if (!frame || !*frame) return frames;
    frames.push_back(std::move(**frame));
  }
}

TEST(HelperFrames, PayloadsOfAnyBytesComeBackWholeHoweverTheStreamIsCut) {
  // The explicit length 9 keeps the embedded NUL and also takes in the literal's terminator: eight
  // written bytes plus a closing NUL. Newlines and spaces, which also delimit headers, must pass
  // through a payload untouched.
  const std::vector<Frame> sent = {
      {"settings", R"({"endpoints":["https://studio.test/x"]})"},
      {"argument", std::string("a\0b\nc d\xFF", 9)},
      {"argument", ""},
      {"header-name", "X-Long"},
      {"header-value", std::string(1000, 'v')},
      {"start", ""},
  };
  std::string bytes;
  for (const Frame& frame : sent) bytes += encode_frame(frame.kind, frame.payload);
  // Pieces of 1, 2 and 7 bytes split headers and payloads at different places; the last size lets
  // one read carry several frames.
  for (std::size_t piece : {1u, 2u, 7u, 1u << 20}) {
    SCOPED_TRACE(piece);
    Stream stream{bytes, piece};
    const std::vector<Frame> got = read_all(stream);
    // Stops the test on a mismatch, since the loop indexes `got` by the size of `sent`.
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].kind, sent[i].kind);
      EXPECT_EQ(got[i].payload, sent[i].payload);
    }
  }
}

TEST(HelperFrames, HostileStreamsFailWithoutReadingOn) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // With a limit of 1024, 1025 is the smallest length refused. The twenty nines exceed 64 bits, so
  // a parser that wrapped could take them for a small number.
  const std::vector<Case> cases = {
      {"ends inside a header", "stdout 5", "the stream ended inside a message header"},
      {"ends inside a payload", "stdout 5\nabc", "the stream ended inside a message"},
      {"no space", "stdout\n", "a message header is malformed"},
      {"upper-case kind", "STDOUT 1\nx", "a message header is malformed"},
      {"empty kind", " 1\nx", "a message header is malformed"},
      {"kind too long", "abcdefghijklmnopq 1\nx", "a message header is malformed"},
      {"length not decimal", "stdout 0x10\n", "a message's length is malformed or over the limit"},
      {"length with a sign", "stdout +1\nx", "a message's length is malformed or over the limit"},
      {"leading zero", "stdout 01\nx", "a message's length is malformed or over the limit"},
      {"empty length", "stdout \n", "a message's length is malformed or over the limit"},
      {"over the limit", "stdout 1025\n", "a message's length is malformed or over the limit"},
      {"overflowing length", "stdout 99999999999999999999\n", "a message's length is malformed or over the limit"},
      {"endless header", std::string(1 << 20, 'a'), "a message header is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three bytes per read keep `position` close to what the reader needed; one large read could
    // take far more and break the bound of 64 below.
    Stream stream{c.bytes, 3};
    FrameReader reader = stream.reader(1024);
    auto frame = reader.next();
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message, c.message);
    // A header is judged within its longest possible size: an endless one is not read to its end.
    EXPECT_LT(stream.position, 64u);
  }
}

TEST(HelperFrames, AReadErrorIsTheReadersFailure) {
  // No byte ever arrives, so the limit of 16 plays no part and the message must come through
  // unchanged.
  FrameReader reader([](std::span<char>) -> Result<std::size_t> { return fail("Connection reset by peer"); }, 16);
  auto frame = reader.next();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message, "Connection reset by peer");
}

TEST(HelperFrames, ManySmallFramesInOneStreamAllComeBackInOrder) {
  // 200000 frames read in chunks that end inside frames, as a busy channel delivers them.
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += encode_frame("stdout", "[update] line " + std::to_string(i));
  Stream stream{bytes, 4096};
  FrameReader reader = stream.reader(1024);
  std::size_t count = 0;
  while (true) {
    auto frame = reader.next();
    ASSERT_TRUE(frame.has_value());
    if (!*frame) break;
    // Each payload carries its own index, so a lost, repeated or swapped frame shows at the first
    // wrong number.
    ASSERT_EQ((*frame)->payload, "[update] line " + std::to_string(count));
    ++count;
  }
  // The loop also ends on a clean but early end of stream; only the total tells that apart from
  // success.
  EXPECT_EQ(count, 200000u);
}

}  // namespace
}  // namespace ervo::update::helper
