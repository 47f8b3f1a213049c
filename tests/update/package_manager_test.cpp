/*
 * Checks that the match is exact: "deb" alone gives true, while "Deb", "rpm" and "deb " with a
 * trailing space give false.
 */
#include "update/package_manager.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace ervo::update {
namespace {

TEST(PackageManager, OnlyTheDebianPackageLeavesItsUpdatesToThePackageManager) {
  EXPECT_TRUE(updated_by_package_manager("deb"));
  for (const std::string_view kind : {"unknown", "", "nsis", "msi", "appimage", "Deb", "deb ", "rpm"}) {
    EXPECT_FALSE(updated_by_package_manager(kind)) << kind;
  }
}

}  // namespace
}  // namespace ervo::update
