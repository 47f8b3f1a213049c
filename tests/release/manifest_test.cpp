// The manifest the tool writes, judged by the shell's manifest reader, platform lookup and verifier.
#include "update/check/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "release/release_manifest.hpp"
#include "release/signing.hpp"
#include "update/check/rfc3339.hpp"
#include "update/updater.hpp"

namespace ervo::release {
namespace {

// Passed to `build_manifest` as the current time, so the expected publication date is fixed
// whenever the test runs.
constexpr std::int64_t kNow = 1797824031;  // 2026-12-21T03:33:51Z

bool known(const std::string& key) {
  const auto keys = known_platform_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

TEST(PlatformKeys, AreTheOnesTheShellAsksFor) {
  // Takes the keys from the shell's own function for the running build, so a key added there but
  // not to the release tool's list fails here.
  for (const std::string& key : update::platform_keys(update::Identification::of_this_build())) {
    EXPECT_TRUE(known(key)) << key;
  }
  for (const char* key : {"windows-x86_64-nsis", "windows-x86_64-msi", "windows-x86_64", "windows-aarch64-msi",
                          "linux-x86_64", "linux-aarch64-appimage"}) {
    EXPECT_TRUE(known(key)) << key;
  }
  // Near misses a shell never asks for: the "unknown" kind is never part of a key, names are case-sensitive.
  for (const char* key : {"windows-x86_64-unknown", "Windows-x86_64", "windows-x64", "windows", "x86_64",
                          "windows-x86_64-nsis-extra", "windows-x86_64-zip", "darwin-x86_64", " windows-x86_64", ""}) {
    EXPECT_FALSE(known(key)) << key;
  }
  // The Debian package's shell leaves its updates to the package manager and asks for no key of its own.
  for (const char* key : {"linux-x86_64-deb", "linux-aarch64-deb"}) EXPECT_FALSE(known(key)) << key;
}

TEST(Rfc3339Utc, IsReadBackAsTheSameInstant) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // The year 2000 is a leap year although it divides by 100, and 2100 is not: one second after the
  // last case is 1 March. That case is also beyond 2147483647, the largest signed 32-bit count.
  for (const Case c : {Case{0, "1970-01-01T00:00:00Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
                       Case{kNow, "2026-12-21T03:33:51Z"}, Case{4107542399, "2100-02-28T23:59:59Z"}}) {
    EXPECT_EQ(rfc3339_utc(c.seconds), c.text);
    auto parsed = update::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->unix_seconds(), c.seconds) << c.text;
  }
}

// Provides an input that `build_manifest` accepts, signed with key pairs made anew for each test,
// since gtest constructs a fixture per test. Tests start from `input()` and alter what they are
// about.
class ManifestTest : public ::testing::Test {
 protected:
  ManifestTest() : key_(generate_key_pair()), other_key_(generate_key_pair()) {}

  // Signs with `by`, which need not be the key that the manifest names. A non-empty `comment`
  // replaces the generated trusted comment, and `version` then has no effect.
  PlatformRelease platform(std::string key, const SecretKey& by, std::string_view version,
                           std::string_view comment = {}) {
    PlatformRelease p;
    p.key = std::move(key);
    p.url = "https://studio.example/releases/ERVO%20Studio_0.2.0.zip";
    p.artifact =
        std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'P', 'K', 3, 4, 'z', 'i', 'p'});
    const std::string trusted =
        comment.empty() ? release_trusted_comment(1, "ERVO Studio_0.2.0.zip", version).value() : std::string(comment);
    // Must follow the artifact's assignment, because the signature covers exactly those bytes.
    p.signature_file_text = signature_file_text(by, *p.artifact, trusted, SignatureKind::kPrehashed);
    return p;
  }

  ManifestInput input() {
    ManifestInput in;
    // The leading `v` is deliberate: the signatures below say `0.2.0`, so the two agree only once
    // the prefix is removed.
    in.version = "v0.2.0";
    // Non-ASCII letters, a line feed, quotes and a tab have to survive JSON escaping and come back
    // unchanged.
    in.notes = "Bản cập nhật\n\"quoted\"\t";
    in.pubkey_setting = pubkey_setting(key_.public_key());
    in.platforms.push_back(platform("windows-x86_64-nsis", key_, "0.2.0"));
    in.platforms.push_back(platform("windows-x86_64", key_, "0.2.0"));
    return in;
  }

  SecretKey key_;
  // Never put into `pubkey_setting`, so whatever it signs must be refused.
  SecretKey other_key_;
};

TEST_F(ManifestTest, IsReadByTheShellAsWritten) {
  ManifestInput in = input();
  // Both entries start with the same URL; this one has to differ, or the lookup below could not
  // tell which entry it found.
  in.platforms[1].url = "https://studio.example/releases/plain.zip";
  auto text = build_manifest(in, kNow);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  auto document = update::parse_json_document(*text);
  ASSERT_TRUE(document.has_value());
  auto manifest = update::read_manifest(*document);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  EXPECT_EQ(manifest->version.to_string(), "0.2.0");
  EXPECT_EQ(document->value["version"], "0.2.0");  // written in SemVer form, leading "v" removed
  EXPECT_EQ(manifest->notes, in.notes);
  // The input sets no date, so this is `kNow` written out.
  EXPECT_EQ(manifest->pub_date, "2026-12-21T03:33:51Z");
  ASSERT_TRUE(manifest->platforms.has_value());
  // The shell's lookup: an NSIS build finds its own entry, an unpackaged Windows build the plain one.
  for (const auto& [bundle, url] :
       {std::pair{"nsis", in.platforms[0].url}, std::pair{"unknown", in.platforms[1].url}}) {
    // The first key is the most specific: `nsis` gives `windows-x86_64-nsis`, while `unknown` adds
    // no suffix and gives `windows-x86_64`.
    const auto keys = update::platform_keys({"windows", "x86_64", bundle});
    const auto found = manifest->platforms->find(keys.front());
    ASSERT_NE(found, manifest->platforms->end()) << bundle;
    EXPECT_EQ(found->second.url, url);
    // The first platform's bytes serve for both signatures because `platform()` gives every entry
    // the same content.
    EXPECT_TRUE(update::verify_artifact(in.pubkey_setting, found->second.signature, *in.platforms[0].artifact,
                                        manifest->version.to_string(), true)
                    .has_value());
  }

  // A given date takes the place of `kNow` and is written as it stands, with its +07:00 offset and
  // not converted to UTC.
  in.pub_date = "2026-12-01T10:00:00+07:00";
  auto dated = update::parse_json_document(build_manifest(in, kNow).value());
  EXPECT_EQ(dated->value["pub_date"], "2026-12-01T10:00:00+07:00");
}

TEST_F(ManifestTest, RefusesWhatTheShellWouldNotInstall) {
  // `change` spoils a valid input in one way, and `message` is a part of the expected error, not
  // its full text.
  struct Case {
    const char* name;
    std::function<void(ManifestInput&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"unknown platform key", [](ManifestInput& in) { in.platforms[0].key = "windows-x86_64-exe"; },
       "the platform key `windows-x86_64-exe` is never asked for by the shell"},
      {"platform twice", [](ManifestInput& in) { in.platforms[1].key = in.platforms[0].key; },
       "the platform `windows-x86_64-nsis` is given twice"},
      {"no platform", [](ManifestInput& in) { in.platforms.clear(); }, "no --platform given"},
      {"rollout above full", [](ManifestInput& in) { in.rollout_percent = 101; },
       "the rollout percent 101 is not from 0 to 100"},
      {"negative rollout", [](ManifestInput& in) { in.rollout_percent = -1; },
       "the rollout percent -1 is not from 0 to 100"},
      {"relative URL", [](ManifestInput& in) { in.platforms[1].url = "/releases/a.zip"; },
       "platform `windows-x86_64`: the URL \"/releases/a.zip\" does not parse"},
      {"URL with a bad host", [](ManifestInput& in) { in.platforms[1].url = "https://exa mple.com/a.zip"; },
       "does not parse"},
      {"URL not UTF-8", [](ManifestInput& in) { in.platforms[1].url = "https://example.com/\xff"; },
       "the URL is not valid UTF-8"},
      {"version not SemVer", [](ManifestInput& in) { in.version = "0.2"; }, "is not a SemVer 2.0.0 version"},
      {"pub_date without time", [](ManifestInput& in) { in.pub_date = "2026-12-01"; }, "invalid value for `pub_date`"},
      {"pub_date a word", [](ManifestInput& in) { in.pub_date = "today"; }, "invalid value for `pub_date`"},
      {"notes not UTF-8", [](ManifestInput& in) { in.notes = "caf\xe9"; }, "the release notes are not valid UTF-8"},
      {"signed by another key",
       [this](ManifestInput& in) { in.platforms[1] = platform("windows-x86_64", other_key_, "0.2.0"); },
       "platform `windows-x86_64`: The signature was created with a different key than the one provided"},
      {"signed for another version",
       [this](ManifestInput& in) { in.platforms[0] = platform("windows-x86_64-nsis", key_, "0.1.9"); },
       "The update was signed for version 0.1.9 but the update endpoint announced version 0.2.0"},
      {"no signed version",
       [this](ManifestInput& in) {
         // This trusted comment has a time and a file but no version. The empty version argument
         // goes unused because the comment is not empty.
         in.platforms[0] = platform("windows-x86_64-nsis", key_, "", "timestamp:1\tfile:a.zip");
       },
       "does not specify the version it was signed for"},
      {"artifact changed after signing",
       [](ManifestInput& in) {
         // The artifact is shared and const, so a changed copy is made and put in its place. One
         // added byte makes 8 where the signature covers 7.
         auto changed = *in.platforms[1].artifact;
         changed.push_back(0);
         in.platforms[1].artifact = std::make_shared<const std::vector<std::uint8_t>>(std::move(changed));
       },
       "platform `windows-x86_64`: The signature verification failed"},
      // The first line may hold anything; the third must start exactly so.
      {"signature file damaged",
       [](ManifestInput& in) {
         auto& text = in.platforms[0].signature_file_text;
         // The 18 characters include the line feed and the final space; the replacement has 17 and
         // drops that space. Without the line feed the search would already match inside
         // `untrusted comment: ` on the first line.
         text.replace(text.find("\ntrusted comment: "), 18, "\ntrusted comment:");
       },
       "platform `windows-x86_64-nsis`: Invalid encoding in minisign data"},
  };
  for (const Case& c : cases) {
    // Built anew for every case, so no change carries over into the next one.
    ManifestInput in = input();
    c.change(in);
    auto text = build_manifest(in, kNow);
    ASSERT_FALSE(text.has_value()) << c.name;
    // Searched as a substring because some expected texts leave out what surrounds them, such as
    // the platform's name in front.
    EXPECT_NE(text.error().message.find(c.message), std::string::npos) << c.name << ": " << text.error().message;
  }
}

}  // namespace
}  // namespace ervo::release
