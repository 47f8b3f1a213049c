// The compiled-in configuration and the default window icon.
#include "config/configuration.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "config/embedded_resources.hpp"
#include "platform/gtk/gtk_platform.hpp"

namespace ervo::config {
namespace {

// Builds a configuration in which the icon loader is the only thing that varies. The public key
// has the 152 characters of a real setting but is not a key, so these tests can check only that it
// is passed on. An empty loader is allowed.
Configuration build_with(IconLoader loader) {
  auto configuration = build_configuration(ConfigurationInputs{
      BuildSettings{"https://studio.test", std::string(152, 'k'), "deb"}, embedded_page_store(), std::move(loader)});
  EXPECT_TRUE(configuration.has_value());
  return std::move(*configuration);
}

// Repeats the values literally, so a change to a shipped setting has to be made here as well. The
// icon list is compared in order, not as a set.
TEST(Configuration, SettingsRecordHoldsTheShippedValues) {
  const Configuration configuration = build_with({});
  const Settings& settings = configuration.settings();
  EXPECT_EQ(settings.identity.product_name, "ERVO Studio");
  EXPECT_EQ(settings.identity.version, "0.1.1");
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
  EXPECT_EQ(settings.packaging.icons, icons);
  EXPECT_FALSE(settings.packaging.create_update_artifacts);
  EXPECT_TRUE(settings.packaging.allow_downgrades);
}

TEST(Configuration, UpdaterSectionHasEndpointsThenPubkeyAndNothingElse) {
  const Configuration configuration = build_with({});
  ASSERT_EQ(configuration.settings().plugins.size(), 1u);
  // Comparing the whole serialised text fixes the order of the two members and shows any
  // additional one. The endpoint is the site origin handed in by build_with followed by the path
  // of the update manifest.
  EXPECT_EQ(configuration.plugin_settings("updater").dump(),
            R"({"endpoints":["https://studio.test/downloads/studio/latest.json"],"pubkey":")" + std::string(152, 'k') +
                R"("})");
  // Asking for a plugin without settings gives a JSON null and is not an error.
  EXPECT_TRUE(configuration.plugin_settings("other").is_null());
}

TEST(Configuration, PackageInformationParsesTheVersion) {
  const Configuration configuration = build_with({});
  const PackageInfo& info = configuration.package_info();
  EXPECT_EQ(info.name, "ERVO Studio");
  EXPECT_EQ(info.version.major, 0u);
  EXPECT_EQ(info.version.minor, 1u);
  EXPECT_EQ(info.version.patch, 1u);
  // The version is plain "0.1.1", so both optional parts must come out empty and not hold
  // leftovers of the patch number.
  EXPECT_TRUE(info.version.pre_release.empty());
  EXPECT_TRUE(info.version.build.empty());
  EXPECT_EQ(info.authors, "");
  EXPECT_EQ(info.description, "ERVO Studio desktop shell");
  EXPECT_EQ(info.short_name, "ervo-studio");
}

TEST(Configuration, CarriesPermissionsAndThePageStore) {
  const Configuration configuration = build_with({});
  ASSERT_NE(configuration.permission_registry(), nullptr);
  ASSERT_NE(configuration.permission_grants(), nullptr);
  // The store handed in by build_with has a single entry, and it must still be there after the
  // configuration took it over.
  EXPECT_EQ(configuration.page_store().entries().size(), 1u);
}

TEST(Configuration, ExecutableBuildSettings) {
  // This test binary is linked with the release's own build settings.
  EXPECT_TRUE(build_settings().site_origin.starts_with("https://"));
  // 152 characters is the length of a minisign public key file in base64. A bare key line, at 56,
  // would fail here.
  EXPECT_EQ(build_settings().updater_pubkey.size(), 152u);
  // The text ends in the product version, so it has to change together with `identity.version`.
  const std::string user_agent = kUserAgent;
  EXPECT_EQ(user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
            "Safari/537.36 ErvoStudio/0.1.1");
  EXPECT_EQ(user_agent.size(), 128u);
}

TEST(DefaultIcon, EmbeddedIconDecodesToRgba) {
  const Configuration configuration = build_with([] { return platform::gtk::decode_icon(embedded_icon_png()); });
  const auto& icon = configuration.default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  // Four bytes for each pixel and no padding between rows: 128 * 128 * 4 = 65536. The test must
  // stop here if the size differs, because the lines below index into the data.
  ASSERT_EQ(icon->pixels.size(), 128u * 128u * 4u);
  // Index 3 is the alpha byte of the first pixel, in the top left corner.
  EXPECT_EQ(icon->pixels[3], 0) << "the rounded corner is transparent";
  // Skips 64 rows of 128 pixels, 32768 bytes. Another 64 pixels and 3 bytes lead to index 33027,
  // the alpha of the pixel at column 64, row 64.
  const std::size_t centre_row = 64 * 128 * 4;
  EXPECT_EQ(icon->pixels[centre_row + 64 * 4 + 3], 255) << "the middle is opaque";
}

TEST(DefaultIcon, MissingOrUndecodableIconMeansNoIcon) {
  // No loader at all and a loader that returns nothing must both lead to a configuration without
  // an icon, not to a failed build.
  EXPECT_FALSE(build_with({}).default_window_icon().has_value());
  EXPECT_FALSE(build_with([] { return std::optional<RgbaImage>{}; }).default_window_icon().has_value());

  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(platform::gtk::decode_icon(garbage).has_value());
  EXPECT_FALSE(platform::gtk::decode_icon({}).has_value());
  const auto png = embedded_icon_png();
  // A PNG has an 8-byte signature, then 4 bytes of length and 4 of type, so IHDR's data starts at
  // 16. Twenty bytes end just after the width.
  EXPECT_FALSE(platform::gtk::decode_icon(png.first(20)).has_value()) << "cut inside the header";
  std::vector<std::uint8_t> bad_header(png.begin(), png.end());
  // Flips the highest byte of the width, which PNG stores with the highest byte first.
  bad_header[16] ^= 0xFF;  // the width field of IHDR: its checksum no longer matches
  EXPECT_FALSE(platform::gtk::decode_icon(bad_header).has_value()) << "corrupt header";
}

TEST(DefaultIcon, ImageWithoutAlphaBecomesOpaqueRgba) {
  // FALSE means no alpha channel. Three pixels of three bytes make 9 bytes a row, which GdkPixbuf
  // may pad, so a decoder that ignored the row stride would go wrong in the second row.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  // The colour is given as red, green, blue, alpha. The zero alpha has no effect on an image
  // without that channel, so the 0xFF expected below must come from the decoder.
  gdk_pixbuf_fill(rgb, 0x11223300);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first null declines error details; the second ends the variable list of save options and
  // must be there even when no options are given.
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &buffer, &size, "png", nullptr, nullptr));
  g_object_unref(rgb);
  // Copied by size because PNG data can contain zero bytes, and copied before g_free releases the
  // buffer that GLib allocated.
  const std::vector<std::uint8_t> png(reinterpret_cast<std::uint8_t*>(buffer),
                                      reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);

  auto icon = platform::gtk::decode_icon(png);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 3u);
  EXPECT_EQ(icon->height, 2u);
  const std::vector<std::uint8_t> pixel = {0x11, 0x22, 0x33, 0xFF};
  // Checks all 3 * 2 = 6 pixels, so a wrong offset in the second row is noticed as well as a wrong
  // first pixel.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::vector<std::uint8_t>(icon->pixels.begin() + i * 4, icon->pixels.begin() + i * 4 + 4), pixel);
  }
}

}  // namespace
}  // namespace ervo::config
