/*
 * Checks the text handling behind an apt repository: reading a package's control fields, building
 * its path in the pool, accepting plain names and finding the signing key in a GnuPG colon
 * listing. The package, version and architecture taken from the fields are also what a pool path
 * is made of, so the reader has to refuse values that could lead out of the pool. Each test passes
 * literal text to the functions and shares no state with the others.
 */
#include "release/apt_repository.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ervo::release::apt {
namespace {

TEST(AptDebFields, ReadsThePackagesFieldsInAnyOrder) {
  auto fields = read_deb_fields("Architecture: amd64\nPackage: ervo-studio\nVersion: 1:0.2.0~rc1+b2\n");
  ASSERT_TRUE(fields) << fields.error().message;
  EXPECT_EQ(fields->package, "ervo-studio");
  EXPECT_EQ(fields->version, "1:0.2.0~rc1+b2");
  EXPECT_EQ(fields->architecture, "amd64");
}

TEST(AptDebFields, RefusesWhatCouldLeaveThePoolOrIsNotAField) {
  // Slashes are tried in each of the three values. The rest are an empty value, a missing,
  // repeated or unknown field, a blank line, an upper-case name, a one-letter name, a version that
  // starts with no digit, and no text at all.
  const std::string_view cases[] = {
      "Package: ../../etc\nVersion: 1.0\nArchitecture: amd64\n",
      "Package: ervo/studio\nVersion: 1.0\nArchitecture: amd64\n",
      "Package: ervo-studio\nVersion: 1.0/../../x\nArchitecture: amd64\n",
      "Package: ervo-studio\nVersion: 1.0\nArchitecture: ../amd64\n",
      "Package: ervo-studio\nVersion: 1.0\nArchitecture: \n",
      "Package: ervo-studio\nVersion: 1.0\n",
      "Package: ervo-studio\nPackage: other\nVersion: 1.0\nArchitecture: amd64\n",
      "Package: ervo-studio\nVersion: 1.0\nArchitecture: amd64\nFilename: x\n",
      "Package: ervo-studio\nVersion: 1.0\nArchitecture: amd64\n\n",
      "Package: Ervo\nVersion: 1.0\nArchitecture: amd64\n",
      "Package: x\nVersion: 1.0\nArchitecture: amd64\n",
      "Package: ervo-studio\nVersion: v1.0\nArchitecture: amd64\n",
      "",
  };
  for (const std::string_view text : cases) EXPECT_FALSE(read_deb_fields(text)) << text;
}

TEST(AptPool, NamesFilesAsDebiansArchiveDoes) {
  EXPECT_EQ(pool_path("main", {"ervo-studio", "0.2.0", "amd64"}),
            "pool/main/e/ervo-studio/ervo-studio_0.2.0_amd64.deb");
  // The epoch `2:` is left out of the file name, and names starting with `lib` are grouped by four
  // letters, here `libe`. The bare name `lib` has no fourth letter and goes under `l`.
  EXPECT_EQ(pool_path("main", {"libervo", "2:1.0-1", "all"}), "pool/main/libe/libervo/libervo_1.0-1_all.deb");
  EXPECT_EQ(pool_path("beta", {"lib", "1.0", "arm64"}), "pool/beta/l/lib/lib_1.0_arm64.deb");
}

TEST(AptNames, PlainNamesOnly) {
  for (const std::string_view name : {"stable", "main", "ervo-studio-archive-keyring.gpg", "c++", "Beta_1"}) {
    EXPECT_TRUE(is_plain_name(name)) << name;
  }
  for (const std::string_view name : {"", ".", "..", "../x", "a/b", "-o", "a b", "a\"b", "a\nb", ".hidden"}) {
    EXPECT_FALSE(is_plain_name(name)) << name;
  }
}

TEST(AptKeyListing, FindsTheOneSecretPrimaryKey) {
  // Only the `fpr` record after `sec` names the primary key; the one after `ssb` belongs to a
  // subkey, and the equally long `grp` value is a keygrip.
  const std::string listing =
      "sec:u:255:22:73C737BCD926E2E0:1799104049:::u:::scSC:::+::ed25519:::0:\n"
      "fpr:::::::::86CE19CD81AC07105540786C73C737BCD926E2E0:\n"
      "grp:::::::::6D43D3B6FA5D80F4743471157D94342E9D13993C:\n"
      "uid:u::::1799104049::782186A17A8A5B81BF8C48A243901CEDA13998D5::ERVO Studio packages::::::::::0:\n"
      "ssb:u:255:18:1111111111111111:1799104049::::::e:::+::cv25519::\n"
      "fpr:::::::::AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:\n";
  auto fingerprint = secret_key_fingerprint(listing);
  ASSERT_TRUE(fingerprint) << fingerprint.error().message;
  EXPECT_EQ(*fingerprint, "86CE19CD81AC07105540786C73C737BCD926E2E0");
  EXPECT_FALSE(secret_key_fingerprint(""));
  // Two secret keys leave the choice open, so the listing is refused.
  EXPECT_FALSE(secret_key_fingerprint(listing + listing));
  // The value sits in the right field but is no hexadecimal fingerprint, and a command given it
  // would read it as an option.
  EXPECT_FALSE(secret_key_fingerprint("sec:u:255:22:X:1::::\nfpr:::::::::--local-user:\n"));
}

}  // namespace
}  // namespace ervo::release::apt
