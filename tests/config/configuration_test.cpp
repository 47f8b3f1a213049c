// The compiled-in configuration and the default window icon.
#include "config/configuration.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "config/build_settings.hpp"
#include "config/embedded_icon.hpp"
#include "config/embedded_resources.hpp"

namespace ervo::config {
namespace {

// This test binary's own build settings (the release's), with a site, key and installer kind of the test's.
BuildSettings test_build_settings() {
  BuildSettings build = build_settings();
  build.site_origin = "https://studio.test";
  // Has the length, 152, that the linked settings' key is checked for below; the updater test
  // expects exactly this string back.
  build.updater_pubkey = std::string(152, 'k');
  build.bundle_type = "deb";
  return build;
}

// One command for each outcome of interest: `both` should give two grants, `site_pages` just one.
const std::vector<CommandAccess> kCommands{{"bench_report", Callers::both}, {"site_only", Callers::site_pages}};

// An empty loader is allowed and gives a configuration without an icon, so tests that do not care
// about the icon pass {}.
Configuration build_with(IconLoader loader) {
  auto configuration = build_configuration(
      ConfigurationInputs{test_build_settings(), embedded_page_store(), std::move(loader), kCommands});
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and so cannot be
  // used in a function that returns one.
  EXPECT_TRUE(configuration.has_value());
  return std::move(*configuration);
}

TEST(Configuration, SettingsRecordHoldsTheShippedValues) {
  const Configuration configuration = build_with({});
  const Settings& settings = configuration.settings();
  // Name and version are compared with the linked build settings, not with literals, so a new
  // release does not break the test.
  EXPECT_EQ(settings.identity.product_name, build_settings().product_name);
  EXPECT_EQ(settings.identity.version, build_settings().version);
  EXPECT_EQ(settings.identity.identifier, "com.halvette.studio");
  EXPECT_EQ(settings.frontend.frontend_directory, "../dist");
  EXPECT_FALSE(settings.frontend.development_server.has_value());
  EXPECT_TRUE(settings.windows_and_security.window_definitions.empty());
  EXPECT_FALSE(settings.windows_and_security.content_security_policy.has_value());
  EXPECT_FALSE(settings.windows_and_security.development_content_security_policy.has_value());
  EXPECT_FALSE(settings.windows_and_security.freeze_page_prototypes);
  EXPECT_FALSE(settings.windows_and_security.local_file_protocol);
  EXPECT_FALSE(settings.windows_and_security.global_scripting_object);
  EXPECT_TRUE(settings.windows_and_security.extra_local_response_headers.empty());
  const std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                          "icons/icon.icns", "icons/icon.ico"};
  // Compares the whole list, so the order of the icons is fixed too.
  EXPECT_EQ(settings.packaging.icons, icons);
  EXPECT_FALSE(settings.packaging.create_update_artifacts);
  EXPECT_TRUE(settings.packaging.allow_downgrades);
}

TEST(Configuration, UpdaterSectionHasEndpointsThenPubkeyAndNothingElse) {
  const Configuration configuration = build_with({});
  ASSERT_EQ(configuration.settings().plugins.size(), 1u);
  // Comparing the compact dump checks the values, the order of the keys and the absence of further
  // keys all at once.
  EXPECT_EQ(configuration.plugin_settings("updater").dump(),
            R"({"endpoints":["https://studio.test/downloads/studio/latest.json"],"pubkey":")" + std::string(152, 'k') +
                R"("})");
  // Asking for an unknown plug-in gives JSON null, not an error.
  EXPECT_TRUE(configuration.plugin_settings("other").is_null());
}

TEST(Configuration, PackageInformationParsesTheVersion) {
  const Configuration configuration = build_with({});
  const PackageInfo& info = configuration.package_info();
  EXPECT_EQ(info.name, build_settings().product_name);
  auto version = semver::parse(build_settings().version);
  ASSERT_TRUE(version);
  // The version is stored parsed; printing it must give back exactly the text it was read from.
  EXPECT_EQ(info.version.to_string(), build_settings().version);
  EXPECT_EQ(info.authors, "");
  EXPECT_EQ(info.description, build_settings().product_name + " desktop shell");
  EXPECT_EQ(info.short_name, "ervo-studio");
}

TEST(Configuration, CarriesPermissionsAndThePageStore) {
  const Configuration configuration = build_with({});
  ASSERT_NE(configuration.permission_registry(), nullptr);
  ASSERT_NE(configuration.permission_grants(), nullptr);
  EXPECT_EQ(configuration.page_store().entries().size(), 1u);
}

TEST(Configuration, ExecutableBuildSettings) {
  // This test binary is linked with the release's own build settings.
  EXPECT_TRUE(build_settings().site_origin.starts_with("https://"));
  EXPECT_EQ(build_settings().updater_pubkey.size(), 152u);
  EXPECT_TRUE(semver::parse(build_settings().version));
  EXPECT_GT(build_settings().max_artifact_bytes, 0u);
  EXPECT_GT(build_settings().max_manifest_bytes, 0u);
  const std::string user_agent = kUserAgent;
  // The user agent ends in the build's version, so the expected text is put together from it
  // instead of being spelled out.
  EXPECT_EQ(user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
            "Safari/537.36 ErvoStudio/" +
                build_settings().version);
}

// The permission set and capabilities come from the commands given: a site-only command is granted to site pages.
TEST(Configuration, GrantsTheCommandsItIsGiven) {
  const Configuration configuration = build_with({});
  const auto& grants = *configuration.permission_grants();
  ASSERT_EQ(grants.allowed.size(), 2u);
  // One entry for local pages and one for the site's pages.
  EXPECT_EQ(grants.allowed.at("bench_report").size(), 2u);
  ASSERT_EQ(grants.allowed.at("site_only").size(), 1u);
  // The only entry is for remote pages, so a local page finds no grant for this command.
  EXPECT_FALSE(grants.allowed.at("site_only")[0].context.local);
  EXPECT_EQ(configuration.permission_registry()->groups.front().permissions.size(), 4u);
}

// The icon decoded at build time is pixel for pixel what gdk-pixbuf makes of the icon file.
TEST(DefaultIcon, EmbeddedIconIsTheIconFileDecoded) {
  const EmbeddedIcon icon = embedded_icon();
  GError* error = nullptr;
  GdkPixbuf* file = gdk_pixbuf_new_from_file(ERVO_ICON_PNG, &error);
  // The message is read only when the check fails, which is when gdk-pixbuf has set `error`; on
  // success the pointer stays null.
  ASSERT_NE(file, nullptr) << error->message;
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(file));
  ASSERT_EQ(icon.width, static_cast<std::uint32_t>(gdk_pixbuf_get_width(file)));
  ASSERT_EQ(icon.height, static_cast<std::uint32_t>(gdk_pixbuf_get_height(file)));
  // Four bytes per pixel without padding. The row loop below cuts its slices by this size, so the
  // test must stop here if it is wrong.
  ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(file);
  // gdk-pixbuf may pad its rows, so the stride can exceed width * 4. The embedded icon is packed
  // tightly, which is why the rows are compared one at a time.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(file));
  for (std::size_t row = 0; row < icon.height; ++row) {
    const std::span<const std::uint8_t> embedded = icon.rgba.subspan(row * icon.width * 4, icon.width * 4);
    ASSERT_TRUE(std::equal(embedded.begin(), embedded.end(), pixels + row * stride)) << "row " << row;
  }
  g_object_unref(file);
  // Byte 3 is the alpha value of the first pixel, at the top left.
  EXPECT_EQ(icon.rgba[3], 0) << "the rounded corner is transparent";
  // Row 16, column 16 of a 32-pixel-wide image: pixel 16 * 32 + 16 = 528, whose alpha is byte 528
  // * 4 + 3 = 2115.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255) << "the middle is opaque";
}

TEST(DefaultIcon, TheConfigurationCarriesWhatTheLoaderGives) {
  const EmbeddedIcon embedded = embedded_icon();
  // The loader copies the embedded bytes into an image of its own, so the configuration does not
  // depend on the span they came from.
  const Configuration configuration = build_with([&embedded] {
    return std::optional<RgbaImage>(
        RgbaImage{embedded.width, embedded.height, {embedded.rgba.begin(), embedded.rgba.end()}});
  });
  ASSERT_TRUE(configuration.default_window_icon().has_value());
  EXPECT_EQ(configuration.default_window_icon()->width, 32u);
  EXPECT_EQ(configuration.default_window_icon()->pixels.size(), 32u * 32u * 4u);
  // No loader and a loader that finds nothing both lead to a configuration without an icon;
  // neither makes the build fail.
  EXPECT_FALSE(build_with({}).default_window_icon().has_value());
  EXPECT_FALSE(build_with([] { return std::optional<RgbaImage>{}; }).default_window_icon().has_value());
}

}  // namespace
}  // namespace ervo::config
