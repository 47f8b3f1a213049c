// Reading the release manifest, the endpoint markers, the platform keys and the version rule.
#include "update/check/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/printable.hpp"
#include "update/check/check.hpp"
namespace ervo::update {
namespace {

// Checks how release manifest text is accepted, reduced or refused, and how an update is then
// chosen from it. Text passes through parse_json_document, which gives a reduced JSON value and a
// list of repeated keys, and then through read_manifest, which gives a Manifest or an error
// message. This helper chains the two and hands on the first error, so a test using it sees
// syntax, depth and member errors in the same way. Other tests call the parser alone to look at
// the repeats, or run it in a child process under a memory limit. The last groups cover the pure
// functions around the manifest: marker replacement in endpoints, platform key order and the
// version rule.
Result<Manifest> read(const std::string& text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  return read_manifest(*document);
}

// The flat form carries one address and one signature at the top level, so platforms stays empty.
// The date is kept twice, as the text received and as the parsed instant.
TEST(Manifest, FlatForm) {
  auto m = read(R"({"version":"v0.2.0","notes":"n","pub_date":"2024-05-01T12:30:00Z",
                    "url":"https://studio.test/a.zip","signature":"sig"})");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. ASSERT also leaves the test here, which keeps the dereferences
  // below from touching an empty result.
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "0.2.0");
  EXPECT_EQ(m->notes, "n");
  EXPECT_EQ(m->pub_date, "2024-05-01T12:30:00Z");
  ASSERT_TRUE(m->pub_date_value);
  // 12:30 is 45000 seconds after the midnight at 1714521600, which gives 1714566600.
  EXPECT_EQ(m->pub_date_value->unix_seconds(), 1714566600);
  EXPECT_FALSE(m->platforms);
  EXPECT_EQ(m->url, "https://studio.test/a.zip");
  EXPECT_EQ(m->signature, "sig");
}

// A text received in pieces reads as the same text whole, however it arrived; its strings are moved out of a
// document given up.
TEST(Manifest, ReceivedInPieces) {
  // With these notes the whole text is no multiple of 4096, so the run with 4096-byte pieces ends
  // on a shorter one. The notes also span many pieces, which makes the reader join a single string
  // across their borders.
  const std::string notes(3 * 1024 * 1024 + 17, 'n');
  const std::string text = R"({"version":"0.2.0","notes":")" + notes +
                           R"(","platforms":{"linux-x86_64":{"url":"https://studio.test/l.zip","signature":"l"}}})";
  // One byte at a time splits every token, and text.size() gives the whole text as a single piece,
  // the baseline for the other two.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, text.size()}) {
    SCOPED_TRACE(piece);
    ReceivedText received;
    // substr cuts its count to what is left, so the last piece needs no special case.
    for (std::size_t at = 0; at < text.size(); at += piece) received.append(std::string_view(text).substr(at, piece));
    EXPECT_EQ(received.size(), text.size());
    auto document = parse_json_document(std::move(received));
    ASSERT_TRUE(document) << document.error().message;
    // The document is passed as an rvalue here, unlike in read, so this covers the overload or
    // path that may take the strings over. The document must not be used afterwards.
    auto m = read_manifest(std::move(*document));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->notes, notes);
    EXPECT_EQ(m->platforms->at("linux-x86_64").url, "https://studio.test/l.zip");
    EXPECT_EQ(m->platforms->at("linux-x86_64").signature, "l");
  }
  // Text that stops before its closing brace must fail, so that a transfer cut short is not taken
  // for a complete manifest.
  ReceivedText cut;
  cut.append(R"({"version":"0.2.0")");
  EXPECT_FALSE(parse_json_document(std::move(cut)));
}

// Once platforms is present the top-level url is not even validated: "not a url" would fail a flat
// manifest but is dropped here. Inside an entry the order of members does not matter and unknown
// members such as extra are skipped.
TEST(Manifest, PlatformFormIgnoresTopLevelUrlAndSignature) {
  auto m = read(R"({"version":"0.2.0","url":"not a url","platforms":{
                    "windows-x86_64":{"url":"https://studio.test/w.exe","signature":"w","extra":1},
                    "linux-x86_64":{"signature":"l","url":"https://studio.test/l"}}})");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(m->platforms);
  ASSERT_EQ(m->platforms->size(), 2u);
  EXPECT_EQ(m->platforms->at("windows-x86_64").url, "https://studio.test/w.exe");
  EXPECT_EQ(m->platforms->at("windows-x86_64").signature, "w");
  EXPECT_EQ(m->platforms->at("linux-x86_64").signature, "l");
  EXPECT_FALSE(m->url);
}

TEST(Manifest, NameIsAnAliasOfVersion) {
  auto m = read(R"({"name":"1.0.0","url":"https://a.test/","signature":"s"})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.0.0");
}

// The array form gives members by position instead of by name: the version is element 0 and the
// platforms are element 3. Null fills the positions that are not given, and the array must still
// have 6 elements.
TEST(Manifest, ArrayForm) {
  auto m = read(R"(["v1.2.3", null, null, {"linux-x86_64":{"url":"https://a.test/x","signature":"s"}}, null, null])");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.2.3");
  ASSERT_TRUE(m->platforms);
  EXPECT_EQ(m->platforms->at("linux-x86_64").url, "https://a.test/x");
}

// A null platforms must not select the platform form, or the url and signature beside it would be
// ignored and the manifest would have no address.
TEST(Manifest, NullMembersCountAsAbsent) {
  auto m = read(R"({"version":"1.0.0","notes":null,"pub_date":null,"platforms":null,
                    "url":"https://a.test/","signature":"s"})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  EXPECT_FALSE(m->platforms);
}

// Only the lower-case letter is removed, and as often as it leads: "vv0.2.0" becomes "0.2.0",
// while "V0.2.0" goes to the version parser unchanged and fails. A lone "v" leaves nothing to
// parse and fails too.
TEST(Manifest, VersionLosesEveryLeadingV) {
  auto version = parse_manifest_version("vv0.2.0");
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->to_string(), "0.2.0");
  EXPECT_FALSE(parse_manifest_version("V0.2.0"));
  EXPECT_FALSE(parse_manifest_version("v"));
}

struct InvalidCase {
  const char* name;
  std::string text;
  std::string message;  // the whole message, or its beginning when it ends with "..."
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of InvalidCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class ManifestInvalid : public ::testing::TestWithParam<InvalidCase> {};

// An expected text ending in "..." is compared as a prefix: the three dots are cut off and the
// same number of characters is taken from the actual message. A shorter actual message makes
// substr return less, so the comparison fails and does not throw.
TEST_P(ManifestInvalid, FailsNamingTheMember) {
  auto m = read(GetParam().text);
  // error() may only be called on a failed result, so this must be an ASSERT that ends the test.
  ASSERT_FALSE(m);
  std::string expected = GetParam().message;
  if (expected.ends_with("...")) {
    expected.resize(expected.size() - 3);
    EXPECT_EQ(m.error().message.substr(0, expected.size()), expected) << m.error().message;
  } else {
    EXPECT_EQ(m.error().message, expected);
  }
}

// The name and version members fill one field, so giving both counts as a repeat even when their
// values agree. Null is treated by place: a top-level member that is null counts as absent, but a
// null signature inside a platform entry is a type error. The case "v1.2" loses its "v" and then
// fails as a version because "1.2" has two parts. The lambda makes each name part of the test
// name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, ManifestInvalid,
    ::testing::Values(
        InvalidCase{"missing_version", R"({"url":"https://a.test/","signature":"s"})", "missing field `version`"},
        InvalidCase{"duplicate_version",
                    R"({"version":"0.2.0","url":"https://a.test/","signature":"s","version":"0.3.0"})",
                    "duplicate field `version`"},
        InvalidCase{"version_and_name", R"({"version":"0.2.0","name":"0.2.0","url":"https://a.test/","signature":"s"})",
                    "duplicate field `version`"},
        InvalidCase{"duplicate_url",
                    R"({"version":"0.2.0","url":"https://a.test/","url":"https://b.test/","signature":"s"})",
                    "duplicate field `url`"},
        InvalidCase{
            "duplicate_in_platform",
            R"({"version":"0.2.0","platforms":{"p":{"url":"https://a.test/","signature":"s","signature":"t"}}})",
            "duplicate field `signature` of platform `p`"},
        InvalidCase{
            "duplicate_platform",
            R"({"version":"0.2.0","platforms":{"p":{"url":"https://a.test/","signature":"s"},"p":{"url":"https://a.test/","signature":"s"}}})",
            "duplicate platform `p` in `platforms`"},
        InvalidCase{"version_number", R"({"version":2,"url":"https://a.test/","signature":"s"})",
                    "invalid type for field `version`: expected a string, found a number"},
        InvalidCase{"version_not_semver", R"({"version":"v1.2","url":"https://a.test/","signature":"s"})",
                    "invalid semver version: ..."},
        InvalidCase{"notes_object", R"({"version":"1.0.0","notes":{},"url":"https://a.test/","signature":"s"})",
                    "invalid type for field `notes`: expected a string, found an object"},
        InvalidCase{"pub_date_number", R"({"version":"1.0.0","pub_date":5,"url":"https://a.test/","signature":"s"})",
                    "invalid type for field `pub_date`: expected a string, found a number"},
        InvalidCase{"pub_date_word",
                    R"({"version":"1.0.0","pub_date":"yesterday","url":"https://a.test/","signature":"s"})",
                    "invalid value for `pub_date`: the year must be 4 digits"},
        InvalidCase{"pub_date_date_only",
                    R"({"version":"1.0.0","pub_date":"2024-05-01","url":"https://a.test/","signature":"s"})",
                    "invalid value for `pub_date`: the time is missing"},
        InvalidCase{"flat_without_url", R"({"version":"1.0.0","signature":"s"})",
                    "the `url` field was not set on the updater response"},
        InvalidCase{"flat_without_signature", R"({"version":"1.0.0","url":"https://a.test/"})",
                    "the `signature` field was not set on the updater response"},
        InvalidCase{"flat_url_relative", R"({"version":"1.0.0","url":"/x.zip","signature":"s"})",
                    "invalid value for field `url`: relative URL without a base"},
        InvalidCase{"url_number", R"({"version":"1.0.0","url":1,"signature":"s"})",
                    "invalid type for field `url`: expected a string, found a number"},
        InvalidCase{"platforms_array", R"({"version":"1.0.0","platforms":[]})",
                    "invalid type for field `platforms`: expected an object, found an array"},
        InvalidCase{"platform_string", R"({"version":"1.0.0","platforms":{"p":"x"}})",
                    "invalid type for platform `p` in `platforms`: expected an object, found a string"},
        InvalidCase{"platform_without_url", R"({"version":"1.0.0","platforms":{"p":{"signature":"s"}}})",
                    "missing field `url` in platform `p`"},
        InvalidCase{"platform_without_signature", R"({"version":"1.0.0","platforms":{"p":{"url":"https://a.test/"}}})",
                    "missing field `signature` in platform `p`"},
        InvalidCase{"platform_relative_url", R"({"version":"1.0.0","platforms":{"p":{"url":"x","signature":"s"}}})",
                    "invalid value for field `url` of platform `p`: relative URL without a base"},
        InvalidCase{"platform_signature_null",
                    R"({"version":"1.0.0","platforms":{"p":{"url":"https://a.test/","signature":null}}})",
                    "invalid type for field `signature` of platform `p`: expected a string, found null"},
        InvalidCase{"not_an_object", R"("0.2.0")",
                    "invalid type for the update manifest: expected an object, found a string"},
        InvalidCase{"short_array", R"(["0.2.0"])", "invalid length 1, expected a manifest array of 6 elements"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A repeat is an error only for members the manifest reads, so a server may add fields of its own
// without breaking the reader, even careless ones.
TEST(Manifest, DuplicatesOfUnknownMembersAreIgnored) {
  auto m = read(R"({"version":"1.0.0","x":1,"x":2,"url":"https://a.test/","signature":"s"})");
  EXPECT_TRUE(m) << m.error().message;
}

// The input repeats keys in seven places besides the three expected: inside x, c and notes, x
// itself, and extra. Repeats count at the top level for known members, among the platform keys,
// and among the known members of one platform entry. They are listed in the order met, so the url
// repeated inside the first p comes before the repeat of p itself.
TEST(JsonDocument, RecordsRepeatsOnlyWhereTheManifestLooksForThem) {
  auto document = parse_json_document(
      R"({"x":{"b":1,"b":2},"c":[{"d":1,"d":1}],"x":0,"url":1,"url":2,)"
      R"("platforms":{"p":{"url":"u","url":"v","extra":1,"extra":2},"p":{"signature":"s"}},"notes":{"n":1,"n":2}})");
  ASSERT_TRUE(document) << document.error().message;
  ASSERT_EQ(document->duplicates.size(), 3u);
  EXPECT_TRUE(document->duplicates[0].path.empty());
  EXPECT_EQ(document->duplicates[0].key, "url");
  EXPECT_EQ(document->duplicates[1].path, (std::vector<std::string>{"platforms", "p"}));
  EXPECT_EQ(document->duplicates[1].key, "url");
  EXPECT_EQ(document->duplicates[2].path, std::vector<std::string>{"platforms"});
  EXPECT_EQ(document->duplicates[2].key, "p");
  // The later value wins; what the manifest does not use is not kept.
  EXPECT_EQ(document->value["url"], 2);
  // The second p replaces the first as a whole. Were the two merged, the url of the first would
  // show up beside the signature of the second.
  EXPECT_EQ(document->value["platforms"]["p"], nlohmann::json({{"signature", "s"}}));
  EXPECT_FALSE(document->value.contains("x"));
  // An object where a string belongs is kept as an empty object. Its contents cost nothing, but
  // its kind is still there for a message such as "expected a string, found an object".
  EXPECT_EQ(document->value["notes"], nlohmann::json::object());
}

// Path elements are strings, so the zero-based index 3 appears as "3" where the object form has
// "platforms". Here the url repeat sits inside the second p, so the repeat of p is recorded first,
// the reverse of the object form above.
TEST(JsonDocument, ArrayFormRepeatsAreFoundUnderTheFourthElement) {
  auto document = parse_json_document(R"(["1.0.0",null,null,{"p":{"url":"a"},"p":{"url":"b","url":"c"}},null,null])");
  ASSERT_TRUE(document) << document.error().message;
  ASSERT_EQ(document->duplicates.size(), 2u);
  EXPECT_EQ(document->duplicates[0].path, std::vector<std::string>{"3"});
  EXPECT_EQ(document->duplicates[1].path, (std::vector<std::string>{"3", "p"}));
  // The length is recorded apart from the value, which lets a short array be refused with its true
  // count, as in "invalid length 1".
  EXPECT_EQ(document->root_array_size, 6u);
}

// Hostile manifests: each one is refused or read with a bounded cost. The nesting cases are the shapes that used to
// copy the whole ancestor path for every repeat (20,000 levels) or build a value per bracket (10 MB of "[").
std::string nested_repeats(std::size_t depth) {
  // Each level holds the key a twice, with the next level as the second value. Depth 2 gives
  // {"a":1,"a":{"a":1,"a":1}} for notes. A level costs 11 bytes to open and 1 to close, so 20,000
  // levels make about 240 KB of text.
  std::string text = R"({"version":"0.2.0","url":"https://a.test/","signature":"s","notes":)";
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":1,"a":)";
  text += "1";
  text.append(depth, '}');
  return text + "}";
}

// The keys are distinct and unknown to the manifest: a count of 2 adds "k0":0 and "k1":1. The
// manifest is otherwise valid, so a failure can only come from the amount of extra keys.
std::string extra_keys(std::size_t count) {
  std::string text = R"({"version":"0.2.0","url":"https://a.test/","signature":"s")";
  for (std::size_t i = 0; i < count; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

// The entries are valid and their keys p0, p1 and so on are distinct, so the count is the one
// thing that can make the reader refuse them.
std::string many_platforms(std::size_t count) {
  std::string text = R"({"version":"0.2.0","platforms":{)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "\"p" + std::to_string(i) + R"(":{"url":"https://a.test/)" + std::to_string(i) + R"(","signature":"s"})";
  }
  return text + "}}";
}

struct HostileCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the manifest is read
};

TEST(HostileManifest, RefusedOrReadAtBoundedCost) {
  const std::string depth_error = "nesting depth exceeds the maximum of 64";
  const std::vector<HostileCase> cases = {
      {"repeats nested 20,000 deep", nested_repeats(20000), depth_error},
      {"repeats nested 80,000 deep", nested_repeats(80000), depth_error},
      {"10 MB of [", std::string(10 << 20, '['), depth_error},
      {"10 MB of {\"a\":",
       [] {
         // Five bytes are added per round, so the text ends at exactly 10485760 bytes with 2097152
         // objects opened and none closed. The depth error has to come before the parser reaches
         // the missing end, or the message would be a parse error.
         std::string text;
         while (text.size() < (10 << 20)) text += R"({"a":)";
         return text;
       }(),
       depth_error},
      {"nesting at the limit",
       R"({"version":"0.2.0","url":"https://a.test/","signature":"s","x":)" + std::string(63, '[') +
           std::string(63, ']') + "}",
       ""},
      {"nesting one past the limit",
       R"({"version":"0.2.0","url":"https://a.test/","signature":"s","x":)" + std::string(64, '[') +
           std::string(64, ']') + "}",
       depth_error},
      {"320,000 extra keys", extra_keys(320000), ""},
      {"4,096 platforms", many_platforms(kMaxPlatformEntries), ""},
      {"4,097 platforms", many_platforms(kMaxPlatformEntries + 1), "the `platforms` object has more than 4096 entries"},
      {"100,000 platforms", many_platforms(100000), "the `platforms` object has more than 4096 entries"},
      {"a platform key of 1024 bytes",
       R"({"version":"0.2.0","platforms":{")" + std::string(kMaxPlatformKeyBytes, 'k') +
           R"(":{"url":"https://a.test/","signature":"s"}}})",
       ""},
      {"a platform key of 1025 bytes",
       R"({"version":"0.2.0","platforms":{")" + std::string(kMaxPlatformKeyBytes + 1, 'k') +
           R"(":{"url":"https://a.test/","signature":"s"}}})",
       "a key of the `platforms` object is longer than 1024 bytes"},
      {"an address of 65536 bytes",
       R"({"version":"0.2.0","signature":"s","url":"https://a.test/)" +
           std::string(kMaxArtifactUrlBytes - std::string_view("https://a.test/").size(), 'u') + R"("})",
       ""},
      {"an address of 65537 bytes",
       R"({"version":"0.2.0","signature":"s","url":"https://a.test/)" +
           std::string(kMaxArtifactUrlBytes + 1 - std::string_view("https://a.test/").size(), 'u') + R"("})",
       "invalid value for field `url`: the address is longer than the 65536 bytes an update accepts"},
      {"a platform's address of 65537 bytes",
       R"({"version":"0.2.0","platforms":{"p":{"signature":"s","url":"https://a.test/)" +
           std::string(kMaxArtifactUrlBytes + 1 - std::string_view("https://a.test/").size(), 'u') + R"("}}})",
       "invalid value for field `url` of platform `p`: the address is longer than the 65536 bytes an update "
       "accepts"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().message;
    } else {
      // Leaves the test at the first hostile text that is wrongly read, so the cases after it do
      // not run.
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message, c.error);
    }
  }
}

// Runs `body` in a forked child whose address space may grow by at most `budget` bytes beyond what it holds at the
// start; true when the child ran `body` to a true result. A child that runs out of memory fails or is killed.
template <class Body>
bool runs_within_memory(std::size_t budget, Body body) {
  // The limit is set in a child because it cannot be raised again by an ordinary process once the
  // hard limit is lowered, and the test program needs its memory for the tests that follow.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Stays 0 when the VmSize line is not found, and the child then exits with 2 instead of
    // running without a proper limit.
    std::size_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // "VmSize:" is 7 characters long. stoull skips the blanks after it and stops at the unit,
      // and the figure is in units of 1024 bytes.
      if (line.starts_with("VmSize:")) mapped = std::stoull(line.substr(7)) * 1024;
    }
    // RLIMIT_AS bounds the whole address space, so what the child inherited is added to the
    // budget. With 200 MiB mapped and a budget of 128 MiB the limit is 328 MiB.
    const rlimit limit{mapped + budget, mapped + budget};
    if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    // Each way out of the child is _exit, so it never returns into the test runner it was copied
    // from, and it neither runs exit handlers nor flushes output buffered by the parent a second
    // time. An exception such as bad_alloc ends in code 3.
    try {
      ::_exit(body() ? 0 : 1);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  // A child killed by a signal has not exited normally and counts as a failure, as do the codes 1,
  // 2 and 3.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HostileManifest, StaysWithinItsMemoryBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test, so nothing below runs in such a build.
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  // 128 MiB: eight times the largest body the check accepts (16 MiB), for the text, the JSON reader's token buffers
  // and the values kept; the old reader took 6.3 GB for the 240 KB nesting and 2.26 GB for 10 MB of "[".
  constexpr std::size_t kBudget = 128u << 20;
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. It lets the text be
    // built inside the child, where it counts against the budget. A text built before the fork
    // would already be part of VmSize and be left out.
    std::string (*make)();
  };
  const Case cases[] = {
      {"repeats nested 20,000 deep", [] { return nested_repeats(20000); }},
      {"10 MB of [", [] { return std::string(10 << 20, '['); }},
      {"320,000 extra keys", [] { return extra_keys(320000); }},
      {"16 MB of notes",
       [] {
         std::string text = R"({"version":"0.2.0","url":"https://a.test/","signature":"s","notes":")";
         text.reserve(text.size() + (16 << 20) + 2);
         text.append(16 << 20, 'n');
         // The concatenation copies the notes into a new string, so for a moment about 32 MiB of
         // the budget are taken by the text alone.
         return text + R"("})";
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(runs_within_memory(kBudget, [&c] {
      const std::string text = c.make();
      auto document = parse_json_document(text);
      // Both a parsed document and a refusal for depth show that the parser stayed within the
      // budget. Any other error gives false, so a case cannot pass by failing early for an
      // unrelated reason. Only the parser is measured here, not read_manifest.
      return document || document.error().message.starts_with("nesting depth");
    })) << c.name;
  }
}

// Addresses are stored in the normalized form of the URL parser, not as received. A space becomes
// %20, scheme and host become lower case, and port 443 is dropped as the default of https. The \t
// in the raw string is a JSON escape, so the URL parser sees a real tab and removes it: "a b\tc"
// ends as "a%20bc".
TEST(Manifest, ArtifactAddressesAreKeptSerialized) {
  auto flat =
      read(R"({"version":"0.2.0","url":"https://studio.test/ERVO Studio_0.2.0_x64-setup.zip","signature":"s"})");
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(flat->url, "https://studio.test/ERVO%20Studio_0.2.0_x64-setup.zip");
  auto platform =
      read(R"({"version":"0.2.0","platforms":{"p":{"url":"HTTPS://Studio.TEST:443/a b\tc","signature":"s"}}})");
  ASSERT_TRUE(platform) << platform.error().message;
  EXPECT_EQ(platform->platforms->at("p").url, "https://studio.test/a%20bc");
}

// A platform entry's `deltas`: what the shell keeps of it, and that nothing in it fails the manifest.
struct DeltasCase {
  const char* name;
  std::string deltas;  // the member's value as written in the entry, or a whole entry when it starts with "ENTRY"
  std::vector<std::string> kept;  // "from url signature" of each delta kept, in order
};

// The arguments go into the JSON text unescaped, so they must not contain quotes or backslashes.
std::string delta(const std::string& from, const std::string& url = "https://a.test/p", const std::string& sig = "d") {
  return R"({"from":")" + from + R"(","url":")" + url + R"(","signature":")" + sig + R"("})";
}

// Versions count up from 0.1.0, so the kept deltas show by their from values which ones were taken
// and in what order.
std::string many_deltas(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "," : "") + delta("0.1." + std::to_string(i));
  return text + "]";
}

// Bad deltas cost only themselves, and a bad list costs only the list; the full update of the
// platform stays usable. That is why most cases with a bad element also hold a good one, which
// must survive.
TEST(Manifest, DeltasOfAPlatformEntry) {
  const std::string long_url = "https://a.test/" + std::string(kMaxArtifactUrlBytes - 15, 'u');
  std::vector<std::string> first_64;
  for (std::size_t i = 0; i < kMaxDeltasPerEntry; ++i)
    first_64.push_back("0.1." + std::to_string(i) + " https://a.test/p d");
  const std::vector<DeltasCase> cases = {
      {"one", "[" + delta("0.1.1") + "]", {"0.1.1 https://a.test/p d"}},
      {"in order, leading v removed, mended address",
       "[" + delta("v0.1.0", "HTTPS://A.test:443/x y", "s0") + "," + delta("0.1.1-rc.1+b", "http://a.test/q") + "]",
       {"0.1.0 https://a.test/x%20y s0", "0.1.1-rc.1+b http://a.test/q d"}},
      {"other members ignored",
       R"([{"from":"0.1.1","url":"https://a.test/p","signature":"d","size":12,"sha":{"x":[1]}}])",
       {"0.1.1 https://a.test/p d"}},
      {"empty", "[]", {}},
      {"not an array: object", R"({"from":"0.1.1","url":"https://a.test/p","signature":"d"})", {}},
      {"not an array: string", R"("https://a.test/p")", {}},
      {"not an array: null", "null", {}},
      {"elements that are not objects",
       R"(["x",1,null,[)" + delta("0.1.0") + "]," + delta("0.1.1") + "]",
       {"0.1.1 https://a.test/p d"}},
      {"a member missing",
       R"([{"url":"https://a.test/p","signature":"d"},{"from":"0.1.0","signature":"d"},)"
       R"({"from":"0.1.0","url":"https://a.test/p"},)" +
           delta("0.1.1") + "]",
       {"0.1.1 https://a.test/p d"}},
      {"a member not a string",
       R"([{"from":1,"url":"https://a.test/p","signature":"d"},{"from":"0.1.0","url":["https://a.test/p"],)"
       R"("signature":"d"},{"from":"0.1.0","url":"https://a.test/p","signature":null},)" +
           delta("0.1.1") + "]",
       {"0.1.1 https://a.test/p d"}},
      {"from not a version",
       "[" + delta("latest") + "," + delta("1.2") + "," + delta("") + "," + delta("0.1.1") + "]",
       {"0.1.1 https://a.test/p d"}},
      {"address not http or https",
       "[" + delta("0.1.0", "/p") + "," + delta("0.1.0", "not a url") + "," + delta("0.1.0", "ftp://a.test/p") + "," +
           delta("0.1.0", "file:///etc/passwd") + "," + delta("0.1.0", "https://[::1") + "," + delta("0.1.1") + "]",
       {"0.1.1 https://a.test/p d"}},
      {"address of 65536 bytes and of 65537",
       "[" + delta("0.1.0", long_url) + "," + delta("0.1.1", long_url + "u") + "]",
       {"0.1.0 " + long_url + " d"}},
      {"a member given twice",
       R"([{"from":"0.1.0","from":"0.1.1","url":"https://a.test/p","signature":"d"},)"
       R"({"from":"0.1.1","url":"https://a.test/p","signature":"d","signature":"d"},)" +
           delta("0.1.2") + "]",
       {"0.1.2 https://a.test/p d"}},
      {"deltas given twice",
       "ENTRY"
       R"({"url":"https://a.test/","signature":"s","deltas":[)" +
           delta("0.1.0") + R"(],"deltas":[)" + delta("0.1.1") + "]}",
       {}},
      {"an array entry carries none",
       "ENTRY"
       R"(["https://a.test/","s"])",
       {}},
      {"64 kept", many_deltas(kMaxDeltasPerEntry), first_64},
      {"65: the first 64 kept", many_deltas(kMaxDeltasPerEntry + 1), first_64},
      {"100,000: the first 64 kept", many_deltas(100000), first_64},
  };
  for (const DeltasCase& c : cases) {
    SCOPED_TRACE(c.name);
    // "ENTRY" is 5 characters long, and what follows it stands for the whole entry. Other values
    // are wrapped in a valid entry, so the deltas are its only unusual part.
    const std::string entry = c.deltas.starts_with("ENTRY")
                                  ? c.deltas.substr(5)
                                  : R"({"url":"https://a.test/","signature":"s","deltas":)" + c.deltas + "}";
    // Beside the entry, one whose deltas are untouched by it.
    auto m = read(R"({"version":"0.2.0","platforms":{"p":)" + entry +
                  R"(,"q":{"url":"https://a.test/q",)"
                  R"("signature":"t","deltas":[)" +
                  delta("0.0.9") + "]}}}");
    ASSERT_TRUE(m) << m.error().message;
    std::vector<std::string> kept;
    for (const DeltaEntry& d : m->platforms->at("p").deltas) {
      kept.push_back(d.from.to_string() + " " + d.url + " " + d.signature);
    }
    EXPECT_EQ(kept, c.kept);
    // The neighbour q must keep its one delta whatever p holds. The size is asserted first because
    // indexing an empty vector is undefined.
    ASSERT_EQ(m->platforms->at("q").deltas.size(), 1u);
    EXPECT_EQ(m->platforms->at("q").deltas[0].from.to_string(), "0.0.9");
  }
}

// The reader's bounds hold inside deltas: nesting, and the entry's own members.
TEST(Manifest, DeltasKeepTheReadersBounds) {
  // The root, platforms, p, the deltas array and its element make 5 levels, and 60 brackets bring
  // the total to 65, one past the limit. The unknown member x is thrown away, yet its nesting
  // still counts.
  auto deep = read(R"({"version":"0.2.0","platforms":{"p":{"url":"https://a.test/","signature":"s","deltas":[)"
                   R"({"from":"0.1.1","url":"https://a.test/p","signature":"d","x":)" +
                   std::string(60, '[') + std::string(60, ']') + "}]}}}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting depth exceeds the maximum of 64");
  // The tolerance for bad deltas does not reach the entry around them: a repeated signature beside
  // deltas still fails the manifest.
  auto repeated = read(R"({"version":"0.2.0","platforms":{"p":{"url":"https://a.test/","signature":"s",)"
                       R"("deltas":[],"signature":"t"}}})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `signature` of platform `p`");
  // A flat manifest has no entries, and no deltas.
  auto flat = read(R"({"version":"0.2.0","url":"https://a.test/","signature":"s","deltas":[)" + delta("0.1.1") + "]}");
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_FALSE(flat->platforms);
}

// The inputs are an empty text, a web page, an object cut short, text after the end, single quotes
// and a byte that is not valid UTF-8. Messages must keep the words "parse error" but lose the
// bracketed exception prefix of the JSON library, which means nothing to a user.
TEST(JsonDocument, RefusesWhatIsNotJson) {
  for (const char* text : {"", "<html>", "{\"a\":1", "{\"a\":1} x", "{'a':1}", "\"\xff\""}) {
    auto document = parse_json_document(text);
    ASSERT_FALSE(document) << text;
    EXPECT_NE(document.error().message.find("parse error"), std::string::npos) << document.error().message;
    EXPECT_EQ(document.error().message.find("[json.exception"), std::string::npos) << document.error().message;
  }
}

struct ExpandCase {
  std::string endpoint;
  std::string expanded;
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << testing::printable(c.endpoint); }

class EndpointExpansion : public ::testing::TestWithParam<ExpandCase> {};

// The version has both a pre-release and a build part, so its "+" shows whether the value is
// percent-encoded on insertion.
TEST_P(EndpointExpansion, ReplacesTheMarkers) {
  auto version = semver::parse("0.1.1-rc.1+b.2");
  ASSERT_TRUE(version);
  EXPECT_EQ(expand_endpoint(GetParam().endpoint, *version, Identification{"windows", "x86_64", "nsis"}),
            GetParam().expanded);
}

// Markers are found with plain braces and with braces already encoded as %7B and %7D, in the path
// and in the query. A marker may occur more than once. Names are case-sensitive, so {{TARGET}}
// stays as written, and an endpoint without markers comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Markers, EndpointExpansion,
    ::testing::Values(ExpandCase{"https://studio.test/downloads/studio/latest.json",
                                 "https://studio.test/downloads/studio/latest.json"},
                      ExpandCase{"https://s.test/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}",
                                 "https://s.test/windows/x86_64/nsis/0.1.1-rc.1%2Bb.2"},
                      ExpandCase{
                          "https://s.test/"
                          "%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D?v=%7B%7Bcurrent_version%7D%7D&b=%7B%7Bbundle_type%7D%7D",
                          "https://s.test/windows-x86_64?v=0.1.1-rc.1%2Bb.2&b=nsis"},
                      ExpandCase{"https://s.test/{{target}}{{target}}", "https://s.test/windowswindows"},
                      ExpandCase{"https://s.test/{{TARGET}}", "https://s.test/{{TARGET}}"}));

// The order is the order of preference, from the key with the bundle type to the general one. An
// "unknown" bundle type adds no key, so "linux-aarch64-unknown" is never looked up.
TEST(PlatformKeys, BundleTypeFirstUnlessUnknown) {
  EXPECT_EQ(platform_keys({"windows", "x86_64", "nsis"}),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"linux", "aarch64", "unknown"}), std::vector<std::string>{"linux-aarch64"});
}

// Target and architecture are fixed when the program is compiled, so the expectations sit behind
// the same kind of compiler macros and are left out on platforms not named here. An empty bundle
// type turns into "unknown", the value platform_keys leaves out.
TEST(PlatformKeys, ThisBuildIsIdentified) {
  const Identification self = Identification::of_this_build("nsis");
#if defined(__linux__)
  EXPECT_EQ(self.target, "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(self.arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(self.arch, "aarch64");
#endif
  EXPECT_EQ(self.bundle_type, "nsis");
  EXPECT_EQ(Identification::of_this_build("").bundle_type, "unknown");
}

struct RuleCase {
  const char* current;
  const char* offered;
  bool newer_only;      // the default rule
  bool any_difference;  // with allowDowngrades
};

void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << testing::printable(std::string(c.current) + " -> " + c.offered);
}

class VersionRule : public ::testing::TestWithParam<RuleCase> {};

// Each pair is decided twice, with downgrades refused and then allowed, so a row shows both rules
// for the same two versions.
TEST_P(VersionRule, DecidesWhetherAnUpdateIsAvailable) {
  auto current = semver::parse(GetParam().current);
  auto offered = semver::parse(GetParam().offered);
  ASSERT_TRUE(current && offered);
  EXPECT_EQ(is_update_available(*current, *offered, false), GetParam().newer_only);
  EXPECT_EQ(is_update_available(*current, *offered, true), GetParam().any_difference);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, VersionRule,
    ::testing::Values(RuleCase{"0.1.1", "0.2.0", true, true}, RuleCase{"0.1.1", "0.1.1", false, false},
                      RuleCase{"0.1.1", "0.1.0", false, true}, RuleCase{"0.1.1", "0.1.1-beta.1", false, true},
                      RuleCase{"0.1.1", "0.1.1+build.5", true, true}, RuleCase{"0.1.1+build.5", "0.1.1", false, true},
                      RuleCase{"0.1.1-beta.1", "0.1.1-beta.2", true, true}, RuleCase{"0.1.1", "1.0.0", true, true}));

}  // namespace
}  // namespace ervo::update
