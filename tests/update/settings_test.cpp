// Reading and validating the `updater` settings.
#include <gtest/gtest.h>

#include <string>

#include "support/printable.hpp"
#include "update/updater_settings.hpp"
namespace ervo::update {
namespace {

using nlohmann::json;

// Shared by base() and by the invalid cases that must get past the required pubkey, so that each
// of them fails for the reason it is named after.
constexpr char kPubkey[] = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=";
// Three invalid cases compare the whole message with this text, so a change of wording in the
// reader must be repeated here.
constexpr char kInsecure[] = "The configured updater endpoint must use a secure protocol like `https`.";

// The smallest settings with an endpoint. The inner braces around the single address make a JSON
// list of one string, not a plain string.
json base() {
  return json{{"endpoints", {"https://studio.example/downloads/studio/latest.json"}}, {"pubkey", kPubkey}};
}

// Takes the object by value, so the caller's copy stays as it was. Only top-level keys are merged:
// a key in extra replaces the whole old value, so passing "endpoints" swaps the complete list and
// keeps "pubkey".
json with(json object, const json& extra) {
  object.update(extra);
  return object;
}

// base() names no flag and no "windows" section, so everything checked after the public key is a
// default. The ASSERT ends the test before a failed result could be dereferenced.
TEST(UpdaterSettings, ShippedFormHasTheDefaults) {
  auto settings = read_updater_settings(base());
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{"https://studio.example/downloads/studio/latest.json"});
  EXPECT_EQ(settings->pubkey, kPubkey);
  EXPECT_EQ(settings->windows.install_mode, InstallMode::passive);
  EXPECT_TRUE(settings->windows.installer_args.empty());
  EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(settings->dangerous_accept_invalid_certs);
  EXPECT_FALSE(settings->dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(settings->require_signed_version);
  EXPECT_FALSE(settings->allow_downgrades);
}

// A missing endpoint list is read as an empty one, not as an error. It is make_updater that
// refuses an empty list later.
TEST(UpdaterSettings, OnlyPubkeyIsRequired) {
  auto settings = read_updater_settings(json{{"pubkey", kPubkey}});
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE(settings->endpoints.empty());
}

// Each flag, under each of its two names, sets exactly its own field.
struct FlagCase {
  std::string key;
  // A pointer to member, so one test body can check whichever of the five flags the case names.
  bool UpdaterSettings::*field;
};

// GoogleTest finds this by the argument's type and uses it to show the parameter; without it the
// struct would be printed as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << testing::printable(c.key); }

class UpdaterSettingsFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(UpdaterSettingsFlags, SetsItsField) {
  const FlagCase& c = GetParam();
  auto settings = read_updater_settings(with(base(), {{c.key, true}}));
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE((*settings).*c.field);
  // Each bool counts as 0 or 1, so a key that also switched on a second field would give 2. A new
  // flag has to be added to this sum, or setting it by mistake goes unnoticed.
  int set_count = settings->dangerous_insecure_transport_protocol + settings->dangerous_accept_invalid_certs +
                  settings->dangerous_accept_invalid_hostnames + settings->require_signed_version +
                  settings->allow_downgrades;
  EXPECT_EQ(set_count, 1);
}

// The message is matched in two pieces, before and after the field name, so the name it reports is
// not checked here. The text "yes" is not converted to true.
TEST_P(UpdaterSettingsFlags, RefusesAValueOfAnotherType) {
  auto settings = read_updater_settings(with(base(), {{GetParam().key, "yes"}}));
  ASSERT_FALSE(settings);
  EXPECT_NE(settings.error().message.find("invalid type for field `"), std::string::npos) << settings.error().message;
  EXPECT_NE(settings.error().message.find("expected a boolean, found a string"), std::string::npos);
}

// Five flags in camelCase and in kebab-case make ten cases. With no name generator the tests are
// numbered 0 to 9 in this order, so inserting a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    BothSpellings, UpdaterSettingsFlags,
    ::testing::Values(
        FlagCase{"dangerousInsecureTransportProtocol", &UpdaterSettings::dangerous_insecure_transport_protocol},
        FlagCase{"dangerous-insecure-transport-protocol", &UpdaterSettings::dangerous_insecure_transport_protocol},
        FlagCase{"dangerousAcceptInvalidCerts", &UpdaterSettings::dangerous_accept_invalid_certs},
        FlagCase{"dangerous-accept-invalid-certs", &UpdaterSettings::dangerous_accept_invalid_certs},
        FlagCase{"dangerousAcceptInvalidHostnames", &UpdaterSettings::dangerous_accept_invalid_hostnames},
        FlagCase{"dangerous-accept-invalid-hostnames", &UpdaterSettings::dangerous_accept_invalid_hostnames},
        FlagCase{"requireSignedVersion", &UpdaterSettings::require_signed_version},
        FlagCase{"require-signed-version", &UpdaterSettings::require_signed_version},
        FlagCase{"allowDowngrades", &UpdaterSettings::allow_downgrades},
        FlagCase{"allow-downgrades", &UpdaterSettings::allow_downgrades}));

struct WindowsCase {
  // Becomes the value of the "windows" key as it stands, so it may also be null.
  json windows;
  InstallMode mode;
  std::vector<std::string> args;
};

void PrintTo(const WindowsCase& c, std::ostream* os) { *os << testing::printable(c.windows.dump()); }

class UpdaterSettingsWindows : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(UpdaterSettingsWindows, ReadsInstallModeAndArguments) {
  auto settings = read_updater_settings(with(base(), {{"windows", GetParam().windows}}));
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->windows.install_mode, GetParam().mode);
  EXPECT_EQ(settings->windows.installer_args, GetParam().args);
}

// An empty object and null both give the defaults, passive mode and no arguments; a null flag, by
// contrast, is an error. The last case gives arguments without a mode, so the mode stays passive,
// and its unknown key is skipped.
INSTANTIATE_TEST_SUITE_P(
    Forms, UpdaterSettingsWindows,
    ::testing::Values(WindowsCase{json::object(), InstallMode::passive, {}},
                      WindowsCase{nullptr, InstallMode::passive, {}},
                      WindowsCase{{{"installMode", "quiet"}}, InstallMode::quiet, {}},
                      WindowsCase{{{"install-mode", "basicUi"}}, InstallMode::basic_ui, {}},
                      WindowsCase{{{"installMode", "passive"}, {"installerArgs", {"/D=x", "/NCRC"}}},
                                  InstallMode::passive,
                                  {"/D=x", "/NCRC"}},
                      WindowsCase{{{"installer-args", {"a"}}, {"unknown", 1}}, InstallMode::passive, {"a"}}));

struct InvalidCase {
  // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Handed to the reader as it is, not merged into base(), so a case that should get past the
  // public key must bring its own.
  json settings;
  std::string message;  // the whole message
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class UpdaterSettingsInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(UpdaterSettingsInvalid, FailsWithTheReason) {
  auto settings = read_updater_settings(GetParam().settings);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message, GetParam().message);
}

// Null settings are treated like an object without keys and fail on the missing public key, while
// a string fails on its type. In second_endpoint_insecure the first address is valid, which proves
// that checking goes on past it. The wss case shows that an encrypted scheme other than https is
// still refused. In both_spellings the two keys stand for one field, so they count as a duplicate,
// reported under the camelCase name.
INSTANTIATE_TEST_SUITE_P(
    Validation, UpdaterSettingsInvalid,
    ::testing::Values(
        InvalidCase{"absent", nullptr, "missing field `pubkey`"},
        InvalidCase{"no_pubkey", {{"endpoints", json::array()}}, "missing field `pubkey`"},
        InvalidCase{"not_an_object", "x", "invalid type for the updater settings: expected an object, found a string"},
        InvalidCase{
            "pubkey_number", {{"pubkey", 5}}, "invalid type for field `pubkey`: expected a string, found a number"},
        InvalidCase{"endpoints_string",
                    {{"pubkey", kPubkey}, {"endpoints", "https://a.example/"}},
                    "invalid type for field `endpoints`: expected a list of strings, found a string"},
        InvalidCase{"endpoint_number",
                    {{"pubkey", kPubkey}, {"endpoints", {1}}},
                    "invalid type for field `endpoints`: expected a list of strings, each a string, found a number"},
        InvalidCase{"relative_endpoint",
                    {{"pubkey", kPubkey}, {"endpoints", {"/downloads/latest.json"}}},
                    "invalid updater endpoint `/downloads/latest.json`: relative URL without a base"},
        InvalidCase{
            "http_endpoint", {{"pubkey", kPubkey}, {"endpoints", {"http://studio.example/latest.json"}}}, kInsecure},
        InvalidCase{"second_endpoint_insecure",
                    {{"pubkey", kPubkey}, {"endpoints", {"https://a.example/x", "ftp://b.example/x"}}},
                    kInsecure},
        InvalidCase{
            "scheme_must_be_exactly_https", {{"pubkey", kPubkey}, {"endpoints", {"wss://a.example/x"}}}, kInsecure},
        InvalidCase{"windows_string",
                    {{"pubkey", kPubkey}, {"windows", "passive"}},
                    "invalid type for field `windows`: expected an object, found a string"},
        InvalidCase{"install_mode_unknown",
                    {{"pubkey", kPubkey}, {"windows", {{"installMode", "silent"}}}},
                    "unknown variant `silent` for field `installMode`, expected one of `basicUi`, `quiet`, `passive`"},
        InvalidCase{"installer_args_string",
                    {{"pubkey", kPubkey}, {"windows", {{"installerArgs", "/S"}}}},
                    "invalid type for field `installerArgs`: expected a list of strings, found a string"},
        InvalidCase{"both_spellings",
                    {{"pubkey", kPubkey}, {"allowDowngrades", true}, {"allow-downgrades", false}},
                    "duplicate field `allowDowngrades`"},
        InvalidCase{"flag_null",
                    {{"pubkey", kPubkey}, {"allowDowngrades", nullptr}},
                    "invalid type for field `allowDowngrades`: expected a boolean, found null"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The same settings are read without and with the flag, so the flag alone makes the difference. A
// loopback address gets no exemption from the https rule.
TEST(UpdaterSettings, InsecureEndpointAllowedOnlyWithTheDangerousSetting) {
  const json insecure = with(base(), {{"endpoints", {"http://127.0.0.1:8080/latest.json"}}});
  EXPECT_FALSE(read_updater_settings(insecure));
  // The second merge adds the flag and keeps the http endpoint from the first.
  auto allowed = read_updater_settings(with(insecure, {{"dangerous-insecure-transport-protocol", true}}));
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->endpoints.front(), "http://127.0.0.1:8080/latest.json");
}

// The double braces must pass the URL check and be stored as written, without percent-encoding, so
// that the markers can still be recognized in the text.
TEST(UpdaterSettings, EndpointsMayHoldMarkers) {
  auto settings = read_updater_settings(
      with(base(), {{"endpoints", {"https://a.example/{{target}}/{{arch}}/{{current_version}}"}}}));
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->endpoints.front(), "https://a.example/{{target}}/{{arch}}/{{current_version}}");
}

// Keys are matched by case: "pubKey" is not "pubkey", otherwise its number would fail as a wrong
// type or a duplicate. The values of unknown keys are not checked either.
TEST(UpdaterSettings, UnknownKeysAreIgnored) {
  auto settings = read_updater_settings(with(base(), {{"dialog", true}, {"timeout", "x"}, {"pubKey", 1}}));
  ASSERT_TRUE(settings) << settings.error().message;
}

}  // namespace
}  // namespace ervo::update
